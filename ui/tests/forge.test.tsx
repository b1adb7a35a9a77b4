import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { startForgeEvents, useForge } from "../src/stores/forge";
import { splitDescription, workspaceEventId } from "../src/api/forge";
import { ForgePanel } from "../src/panels/forge/ForgePanel";
import { CreatePrDialog } from "../src/panels/forge/CreatePrDialog";
import { AgentPrBadge } from "../src/panels/forge/AgentPrBadge";

type Handler = (args: Record<string, unknown>) => unknown;
let t: MemoryTransport;
let answers: Record<string, Handler>;
let held: Array<() => void>;
let deferred: Set<string>;
let stop: (() => void) | null = null;

const W = "/repo";
const pr = (number: number, title: string) => ({
  number,
  title,
  url: `https://github.com/o/r/pull/${number}`,
  head_branch: `feat-${number}`,
  author: "ann",
  created_at: null,
  updated_at: null,
  labels: [{ name: "bug", color: "d73a4a" }, { name: "ui" }],
});
const issue = (number: number, title: string) => ({
  number,
  title,
  state: "open",
  state_reason: null,
  url: `https://github.com/o/r/issues/${number}`,
  author: "bo",
  assignees: [],
  labels: [{ name: "help wanted" }],
  created_at: "c",
  updated_at: "u",
  comment_count: 2,
});

beforeEach(() => {
  resetBridgeForTests();
  useForge.setState({ workspaces: {}, agentPrs: {}, draft: null });
  held = [];
  deferred = new Set();
  answers = {
    list_prs: () => [pr(5, "Add search"), pr(3, "Fix crash")],
    list_issues: () => [issue(7, "Slow start")],
    get_issue_context: () => ({
      title: "Slow start",
      body: "Takes 10 s",
      labels: [{ name: "perf" }],
      assignees: ["cy"],
      comments: [{ author: "dee", body: "Same here" }],
    }),
  };
  t = new MemoryTransport();
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const answer = () => {
      const h = answers[m.cmd];
      if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
      try {
        tr.resolve(m.id, h(m.args));
      } catch (e) {
        tr.fail(m.id, e instanceof Error ? e.message : String(e));
      }
    };
    if (deferred.has(m.cmd)) held.push(answer);
    else answer();
  };
  setTransport(t);
  stop = startForgeEvents();
});
afterEach(() => {
  stop?.();
  cleanup();
  resetBridgeForTests();
});

describe("forge helpers", () => {
  it("builds the workspace event id and splits a generated description", () => {
    expect(workspaceEventId("C:\\Users\\me\\repo")).toBe("workspace-C--Users-me-repo");
    expect(splitDescription("Add search\n\n\nBody line\n- a\n")).toEqual({ title: "Add search", body: "Body line\n- a" });
  });
});

describe("forge store", () => {
  it("opens a pull request as an agent with the exact arguments and reports a failure", async () => {
    answers.open_pr = () => ({ id: "a1", name: "PR #5: Add search", pr_url: "https://github.com/o/r/pull/5", git_status: "None" });
    const info = await useForge.getState().openPrAsAgent(W, "5", "  fix it ");
    expect(info?.id).toBe("a1");
    expect(t.invokes("open_pr")[0].args).toEqual({
      workspace: W,
      prUrlOrNumber: "5",
      agentId: null,
      instruction: "fix it",
      cols: null,
      rows: null,
    });
    expect(useForge.getState().agentPrs.a1).toEqual({ url: "https://github.com/o/r/pull/5", number: null, status: "None" });

    answers.open_issue = () => {
      throw new Error("Issue #9 not found");
    };
    expect(await useForge.getState().openIssueAsAgent(W, "9")).toBeNull();
    const ws = useForge.getState().workspaces[W];
    expect(ws.notice).toEqual({ kind: "error", text: "Could not open issue: Issue #9 not found" });
    expect(ws.opening).toBeNull();
    expect(t.invokes("open_issue")[0].args.instruction).toBeNull();
  });

  it("refuses a second open while one is running", async () => {
    deferred.add("open_pr");
    answers.open_pr = () => ({ id: "a1", name: "x", pr_url: null, git_status: "None" });
    const first = useForge.getState().openPrAsAgent(W, "5");
    expect(await useForge.getState().openPrAsAgent(W, "3")).toBeNull();
    expect(t.invokes("open_pr")).toHaveLength(1);
    held.splice(0).forEach((f) => f());
    await first;
  });

  it("fills the draft from the generated description of its own target only", async () => {
    answers.generate_workspace_pr_description = () => null;
    useForge.getState().startCreateWorkspacePr("D:/work/app", "main");
    await useForge.getState().generateDescription();
    expect(t.invokes("generate_workspace_pr_description")[0].args).toEqual({
      workspacePath: "D:/work/app",
      targetBranch: "main",
      agentType: null,
    });
    expect(useForge.getState().draft?.generating).toBe(true);
    t.emit("agent-event", { agent_id: "workspace-other", event: { type: "WorkspacePrDescriptionGenerated", message: "Wrong" } });
    expect(useForge.getState().draft?.title).toBe("");
    t.emit("agent-event", {
      agent_id: "workspace-D--work-app",
      event: { type: "WorkspacePrDescriptionGenerated", message: "Add app\n\nBody" },
    });
    expect(useForge.getState().draft).toMatchObject({ title: "Add app", body: "Body", generating: false });
  });

  it("creates an agent pull request with null title and body when left empty, and needs a title for a workspace", async () => {
    answers.create_pr = () => ({ success: true, url: "https://github.com/o/r/pull/9", number: 9, title: "x", error: null });
    useForge.getState().startCreatePr("a1");
    const r = await useForge.getState().submitDraft();
    expect(r?.number).toBe(9);
    expect(t.invokes("create_pr")[0].args).toEqual({ agentId: "a1", title: null, body: null });

    useForge.getState().startCreateWorkspacePr(W, "main");
    expect(await useForge.getState().submitDraft()).toBeNull();
    expect(useForge.getState().draft?.error).toBe("A title is required");
    expect(t.invokes("create_workspace_pr")).toHaveLength(0);
  });

  it("follows pr-created and git-status-changed for an agent's badge", async () => {
    render(<AgentPrBadge agentId="a1" />);
    expect(screen.queryByTestId("agent-pr-badge")).toBeNull();
    act(() => t.emit("pr-created", { agent_id: "a1", pr_url: "https://github.com/o/r/pull/12", pr_number: 12 }));
    expect(screen.getByTestId("agent-pr-badge").textContent).toBe("PR #12(open)");
    act(() => t.emit("git-status-changed", { id: "a1", name: "A", pr_url: "https://github.com/o/r/pull/12", git_status: "Merged" }));
    expect(screen.getByTestId("agent-pr-badge").textContent).toBe("PR #12(merged)");
  });
});

describe("forge panel", () => {
  it("lists pull requests with labels and opens one as an agent", async () => {
    answers.open_pr = () => ({ id: "a2", name: "PR #5: Add search", pr_url: "u", git_status: "None" });
    render(<ForgePanel params={{ workspacePath: W }} />);
    await screen.findByText("Add search", { exact: false });
    expect(t.invokes("list_prs")[0].args).toEqual({ workspace: W });
    expect(screen.getAllByTestId("forge-label").map((l) => l.textContent)).toEqual(["bug", "ui", "bug", "ui"]);
    // The forge's colour on the label that has one; none on the one without.
    expect(
      screen
        .getAllByTestId("forge-label")
        .map((l) => (l.querySelector("[aria-hidden]") as HTMLElement | null)?.style.backgroundColor ?? null),
    ).toEqual(["#d73a4a", null, "#d73a4a", null]);
    fireEvent.click(screen.getAllByText("Open as agent")[0]);
    await screen.findByText("Started PR #5: Add search");
    expect(t.invokes("open_pr")[0].args.prUrlOrNumber).toBe("5");
  });

  it("shows an issue with its discussion and opens it with the instruction", async () => {
    answers.open_issue = () => ({ id: "a3", name: "Issue #7: Slow start", pr_url: null, git_status: "None" });
    render(<ForgePanel params={{ workspacePath: W }} />);
    fireEvent.click(await screen.findByRole("tab", { name: /Issues/ }));
    fireEvent.click(await screen.findByText("Slow start", { exact: false }));
    await screen.findByText("Same here");
    expect(t.invokes("get_issue_context")[0].args).toEqual({ workspace: W, number: 7 });
    expect(screen.getByText("@dee")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Instruction for the agent"), { target: { value: "profile it" } });
    fireEvent.click(screen.getByText("Open as agent"));
    await waitFor(() => expect(t.invokes("open_issue")).toHaveLength(1));
    expect(t.invokes("open_issue")[0].args).toMatchObject({ workspace: W, issueNumberOrUrl: "7", instruction: "profile it" });
  });

  it("an empty list says what listing needs, as it is empty too without a forge remote or program", async () => {
    answers.list_prs = () => [];
    answers.list_issues = () => [];
    render(<ForgePanel params={{ workspacePath: W }} />);
    const empty = await screen.findByText(/No open pull requests\./);
    expect(empty.textContent).toMatch(/GitHub, GitLab or Gitea remote .*\(gh, glab or tea\)/);
    fireEvent.click(screen.getByRole("tab", { name: /Issues/ }));
    expect((await screen.findByText(/No open issues\./)).textContent).toContain("gh, glab or tea");
  });

  it("shows the forge's error text when listing fails", async () => {
    answers.list_prs = () => {
      throw new Error("Forge CLI not available: gh CLI is not installed");
    };
    render(<ForgePanel params={{ workspacePath: W }} />);
    expect((await screen.findByRole("alert")).textContent).toBe("Forge CLI not available: gh CLI is not installed");
  });
});

describe("create pull request dialog", () => {
  it("shows the native error and then the created link", async () => {
    let fail = true;
    answers.create_pr = () => {
      if (fail) throw new Error("Push rejected: ! [rejected] vorn/abc (non-fast-forward)");
      return { success: true, url: "https://github.com/o/r/pull/4", number: 4, title: "T", error: null };
    };
    useForge.getState().startCreatePr("a1");
    render(<CreatePrDialog />);
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "T" } });
    fireEvent.click(screen.getByRole("button", { name: "Create pull request" }));
    expect((await screen.findByRole("alert")).textContent).toContain("Push rejected");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Create pull request" }));
    await screen.findByText("https://github.com/o/r/pull/4");
    expect(t.invokes("create_pr")[1].args).toEqual({ agentId: "a1", title: "T", body: null });
  });
});

describe("workspace pull request", () => {
  const status = (local_branch: string) => () => ({
    ahead: 0,
    behind: 0,
    local_branch,
    remote_branch: `origin/${local_branch}`,
    has_remote: true,
  });
  const ahead = (n: number) => () => ({
    ahead: Array.from({ length: n }, (_, i) => ({ hash: `h${i}`, short_hash: `h${i}`, message: "m", body: "", author: "a", timestamp: 0 })),
    behind: [],
  });

  it("says before submitting what is pushed where, and sends title and body", async () => {
    answers.get_default_branch = () => "trunk";
    answers.get_branch_status = status("topic");
    answers.get_branch_commits = ahead(4);
    answers.create_workspace_pr = () => ({ success: true, url: "https://github.com/o/r/pull/8", number: 8, title: "T", error: null });
    render(
      <>
        <ForgePanel params={{ workspacePath: W }} />
        <CreatePrDialog />
      </>,
    );
    fireEvent.click(screen.getByText("New pull request"));
    expect((await screen.findByTestId("pr-plan")).textContent).toBe(
      "Creating pushes topic (4 commits not on trunk) to origin, then opens a pull request from it into trunk.",
    );
    expect(t.invokes("get_branch_commits")[0].args).toMatchObject({ workspacePath: W, targetBranch: "trunk" });
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "T" } });
    fireEvent.change(screen.getByLabelText("Description"), { target: { value: "Body" } });
    fireEvent.click(screen.getByRole("button", { name: "Create pull request" }));
    await screen.findByText("https://github.com/o/r/pull/8");
    expect(t.invokes("create_workspace_pr")[0].args).toEqual({ workspacePath: W, targetBranch: "trunk", title: "T", body: "Body" });
  });

  const refused: Array<[string, () => unknown, () => unknown, string]> = [
    [
      "on the branch it would go into",
      status("main"),
      ahead(0),
      "The workspace is on main, the branch the pull request would go into. Check out the branch that holds the work first.",
    ],
    ["with nothing main lacks", status("topic"), ahead(0), "topic has no commits that main lacks."],
    ["not on a branch", status("HEAD"), ahead(0), "The workspace is not on a branch: check out a branch first."],
  ];
  for (const [what, st, commits, says] of refused) {
    it(`is not offered ${what}`, async () => {
      answers.get_default_branch = () => "main";
      answers.get_branch_status = st;
      answers.get_branch_commits = commits;
      render(
        <>
          <ForgePanel params={{ workspacePath: W }} />
          <CreatePrDialog />
        </>,
      );
      fireEvent.click(screen.getByText("New pull request"));
      await screen.findByText(says);
      const create = screen.getByRole("button", { name: "Create pull request" }) as HTMLButtonElement;
      expect(create.disabled).toBe(true);
      fireEvent.change(screen.getByLabelText("Title"), { target: { value: "T" } });
      expect(await useForge.getState().submitDraft()).toBeNull();
      expect(t.invokes("create_workspace_pr")).toHaveLength(0);
    });
  }
});
