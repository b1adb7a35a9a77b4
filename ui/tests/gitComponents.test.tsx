import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { useNotices } from "../src/stores/notices";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { startGitActionEvents, useGitActions } from "../src/stores/gitActions";
import { GitActionsBar } from "../src/components/git/GitActionsBar";
import { MergeAllButton } from "../src/components/git/MergeAllButton";
import { WorkspaceSyncBar } from "../src/components/git/WorkspaceSyncBar";
import { CreatePrDialog } from "../src/panels/forge/CreatePrDialog";
import { useForge } from "../src/stores/forge";
import { useAgents } from "../src/stores/agents";
import { agentInfo } from "./fakeNative";

let t: MemoryTransport;
let answers: Record<string, (args: Record<string, unknown>) => unknown>;
let stop: (() => void) | null = null;

beforeEach(() => {
  resetBridgeForTests();
  answers = {};
  t = new MemoryTransport();
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const h = answers[m.cmd];
    if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
    try {
      tr.resolve(m.id, h(m.args));
    } catch (e) {
      tr.fail(m.id, String(e));
    }
  };
  setTransport(t);
  useGitActions.setState({ agents: {}, workspaces: {}, batch: { running: false, progress: null, result: null, error: null } });
  stop = startGitActionEvents();
});
afterEach(() => {
  cleanup();
  stop?.();
  resetBridgeForTests();
});

const agent = { id: "a1", name: "Agent One", workspace_path: "/ws", worktree_branch: "a1-branch", git_status: "Committed" as const };

// Clicks the action, answers its question with Cancel (nothing is sent), then again with
// the confirming button; answers the second question's dialog.
async function cancelThenConfirm(action: string, title: string, confirm: string, cmd: string): Promise<HTMLElement> {
  fireEvent.click(screen.getByText(action));
  const first = await screen.findByRole("dialog", { name: title });
  fireEvent.click(within(first).getByRole("button", { name: "Cancel" }));
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  expect(t.invokes(cmd)).toHaveLength(0);
  fireEvent.click(screen.getByText(action));
  const q = await screen.findByRole("dialog", { name: title });
  fireEvent.click(within(q).getByRole("button", { name: confirm }));
  return q;
}

describe("GitActionsBar", () => {
  it("pushes an agent with an open pull request to that pull request, asking nothing", async () => {
    useForge.setState({ agentPrs: {}, draft: null });
    const url = "https://github.com/o/r/pull/5";
    answers.create_pr = () => ({ success: true, url, number: 5, title: "Fix login", error: null });
    const fromPr = { ...agent, git_status: "None" as const, pr_url: url };
    const { rerender } = render(
      <>
        <GitActionsBar agent={fromPr} />
        <CreatePrDialog />
      </>,
    );
    expect(screen.queryByText("Create PR")).toBeNull();
    fireEvent.click(screen.getByText("Push to PR"));
    await screen.findByText("Pull request #5 has the agent's commits.");
    expect(screen.queryByLabelText("Title")).toBeNull();
    expect(t.invokes("create_pr")).toHaveLength(1);
    expect(t.invokes("create_pr")[0].args).toEqual({ agentId: "a1", title: null, body: null });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    // Once that pull request is merged, the next piece of work gets a pull request of its own.
    useForge.setState({ agentPrs: {}, draft: null });
    rerender(
      <>
        <GitActionsBar agent={{ ...fromPr, git_status: "Merged" as const }} />
        <CreatePrDialog />
      </>,
    );
    fireEvent.click(screen.getByText("Create PR"));
    expect(await screen.findByLabelText("Title")).toBeTruthy();
    expect(t.invokes("create_pr")).toHaveLength(1);
  });

  it("commits with a generated message", async () => {
    answers.generate_commit_message = () => null;
    answers.commit_changes = (a) => ({ hash: "f00ba12", message: String(a.message), files_changed: 1 });
    render(<GitActionsBar agent={agent} />);
    fireEvent.click(screen.getByText("Commit"));
    fireEvent.click(screen.getByText("Generate message"));
    await waitFor(() => expect(screen.getByText("Generating…")).toBeTruthy());
    act(() => t.emit("agent-event", { agent_id: "a1", event: { type: "CommitMessageGenerated", message: "Add the parser" } }));
    const box = screen.getByLabelText(/Message/) as HTMLTextAreaElement;
    await waitFor(() => expect(box.value).toBe("Add the parser"));
    fireEvent.click(screen.getAllByText("Commit").find((b) => b.closest("[role=dialog]"))!);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(t.invokes("commit_changes")[0].args.message).toBe("Add the parser");
    expect(screen.getByText("Committed f00ba12 (1 file)")).toBeTruthy();
  });

  it("shows conflicts inline and starts a resolving agent", async () => {
    answers.get_merge_message = () => "Merge Agent One into main";
    answers.merge_agent = () => ({
      success: false,
      commit_hash: null,
      conflicts: [{ file_path: "src/a.ts", conflict_type: "DeletedByThem" }],
      error: null,
    });
    answers.resolve_conflicts_with_agent = () => ({ id: "m1", name: "Merge Agent" });
    render(<GitActionsBar agent={agent} />);
    fireEvent.click(screen.getByText("Merge"));
    const box = (await screen.findByLabelText("Message")) as HTMLTextAreaElement;
    await waitFor(() => expect(box.value).toBe("Merge Agent One into main"));
    fireEvent.click(screen.getByLabelText("Merge commit"));
    fireEvent.click(screen.getAllByText("Merge").find((b) => b.closest("[role=dialog]"))!);
    await screen.findByLabelText("Conflicted files");
    expect(screen.getByText("src/a.ts")).toBeTruthy();
    expect(screen.getByText("deleted by them")).toBeTruthy();
    expect(t.invokes("merge_agent")[0].args).toEqual({ agentId: "a1", strategy: "MergeCommit", message: "Merge Agent One into main" });
    fireEvent.click(screen.getByText("Resolve with agent"));
    expect((await screen.findAllByText("Merge Agent is resolving the conflicts")).length).toBeGreaterThan(0);
  });

  it("offers undo for the current status and pushes the agent's branch", async () => {
    answers.undo_last_merge = () => null;
    answers.push_branch = (a) => ({ success: true, remote: "origin", branch: String(a.branch), error: null });
    render(
      <>
        <GitActionsBar agent={{ ...agent, git_status: "Merged" }} />
        <ConfirmDialog />
      </>,
    );
    expect(screen.queryByText("Undo commit")).toBeNull();
    // Undoing a merge moves the user's branch: asked first, and Cancel does nothing.
    await cancelThenConfirm("Undo merge", "Undo the merge of the agent?", "Undo merge", "undo_last_merge");
    await screen.findByText("Merge undone");
    expect(t.invokes("undo_last_merge")).toHaveLength(1);
    fireEvent.click(screen.getByText("Push"));
    await screen.findByText("Pushed a1-branch to origin");
    expect(t.invokes("push_branch")[0].args).toEqual({ workspacePath: "/ws", branch: "a1-branch", remote: null });
  });

  it("opens the pull-request draft for the agent and shows its pull request", () => {
    useForge.setState({ draft: null, agentPrs: {} });
    const { rerender } = render(<GitActionsBar agent={agent} />);
    fireEvent.click(screen.getByText("Create PR"));
    expect(useForge.getState().draft?.target).toEqual({ kind: "agent", agentId: "a1" });
    // With its pull request open, the agent's next commits go to it.
    rerender(<GitActionsBar agent={{ ...agent, git_status: "PrCreated", pr_url: "https://example.com/o/r/pull/42" }} />);
    expect(screen.queryByText("Create PR")).toBeNull();
    expect(screen.getByText("Push to PR")).toBeTruthy();
    expect(screen.getByTestId("agent-pr-badge").textContent).toBe("PR #42(open)");
  });

  it("offers no pull request for an agent without a branch", () => {
    render(<GitActionsBar agent={{ ...agent, worktree_branch: null }} />);
    expect((screen.getByText("Create PR") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByTestId("agent-pr-badge")).toBeNull();
  });
});

describe("where outcomes are shown", () => {
  it("a pull's outcome stays in the workspace bar and the commit dialog shows only its own", async () => {
    answers.pull_branch = () => ({ success: true, conflicts: null, error: null });
    answers.undo_last_commit = () => null;
    render(
      <>
        <GitActionsBar agent={agent} />
        <WorkspaceSyncBar workspacePath="/ws" />
      </>,
    );
    fireEvent.click(screen.getByText("Pull"));
    await screen.findByText("Pulled");
    expect(screen.getAllByText("Pulled")).toHaveLength(1);
    expect(screen.getByText("Pulled").closest("[aria-label='Workspace sync']")).not.toBeNull();
    fireEvent.click(screen.getByText("Undo commit"));
    await screen.findByText("Last commit undone; its changes are kept");
    fireEvent.click(screen.getByText("Commit"));
    const dialog = screen.getByRole("dialog", { name: "Commit Agent One’s changes" });
    expect(within(dialog).queryByText("Last commit undone; its changes are kept")).toBeNull();
    expect(within(dialog).queryByText("Pulled")).toBeNull();
  });
});

describe("workspace and batch", () => {
  it("pull conflicts offer resolve and abort", async () => {
    answers.pull_branch = () => ({ success: false, conflicts: [{ file_path: "README.md", conflict_type: "BothModified" }], error: null });
    answers.abort_pull = () => null;
    render(<WorkspaceSyncBar workspacePath="/ws" />);
    fireEvent.click(screen.getByText("Pull"));
    await screen.findByText("Pull stopped with 1 conflicted file");
    fireEvent.click(screen.getByText("Abort pull"));
    await screen.findByText("Pull aborted");
    expect(screen.queryByLabelText("Conflicted files")).toBeNull();
  });

  it("merge all names the committed agents it will merge and merges only when confirmed", async () => {
    answers.merge_all_safe = () => ({ merged: ["c1", "c2"], failed: [], skipped: [] });
    const info = (id: string, name: string, git_status: string) => agentInfo(id, { name, git_status }) as never;
    useAgents.setState({ agents: {}, order: [] });
    useAgents
      .getState()
      .adopt([info("c1", "First", "Committed"), info("n1", "Idle one", "None"), info("c2", "Second", "Committed")], [], []);
    render(
      <>
        <MergeAllButton names={{ c1: "First", c2: "Second" }} />
        <ConfirmDialog />
      </>,
    );
    const q = await cancelThenConfirm("Merge all committed", "Merge 2 committed agents?", "Merge all", "merge_all_safe");
    expect(within(q).getByText("First into main")).toBeTruthy();
    expect(within(q).getByText("Second into main")).toBeTruthy();
    expect(within(q).queryByText(/Idle one/)).toBeNull();
    await screen.findByText("Merged First");
    expect(t.invokes("merge_all_safe")).toHaveLength(1);
    useAgents.setState({ agents: {}, order: [] });
  });

  it("merge all lists what merged, failed and was skipped, and says so where the menu's user looks", async () => {
    answers.merge_all_safe = () => ({
      merged: ["a"],
      failed: [["b", "Second has merge conflicts"]],
      skipped: [["c", "Skipped due to prior conflict (Third)"]],
    });
    const info = (id: string, name: string) => agentInfo(id, { name, git_status: "Committed" }) as never;
    useAgents.setState({ agents: {}, order: [] });
    useAgents.getState().adopt([info("a", "First"), info("b", "Second"), info("c", "Third")], [], []);
    useNotices.setState({ messages: [] });
    render(
      <>
        <MergeAllButton names={{ a: "First" }} />
        <ConfirmDialog />
      </>,
    );
    fireEvent.click(screen.getByText("Merge all committed"));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Merge all" }));
    await screen.findByText("Merged First");
    expect(screen.getByText("Second has merge conflicts")).toBeTruthy();
    expect(screen.getByText("Skipped due to prior conflict (Third)")).toBeTruthy();
    await waitFor(() =>
      expect(useNotices.getState().messages.map((m) => [m.kind, m.text])).toEqual([
        ["error", "Merged First. Second has merge conflicts Not tried: Third."],
      ]),
    );
    // The result goes when the user is done with it.
    fireEvent.click(screen.getByText("Clear result"));
    expect(screen.queryByText("Merged First")).toBeNull();
    useAgents.setState({ agents: {}, order: [] });
  });

  it("a merged line goes once its merge is undone or its agent removed, never showing a raw id", async () => {
    answers.merge_all_safe = () => ({ merged: ["a", "b"], failed: [], skipped: [] });
    answers.undo_last_merge = () => null;
    answers.get_history = () => ({ commits: [] });
    const info = (id: string, name: string) => agentInfo(id, { name, git_status: "Committed" }) as never;
    useAgents.setState({ agents: {}, order: [] });
    useAgents.getState().adopt([info("a", "First"), info("b", "Second")], [], []);
    const { rerender } = render(
      <>
        <MergeAllButton names={{ a: "First", b: "Second" }} />
        <ConfirmDialog />
      </>,
    );
    fireEvent.click(screen.getByText("Merge all committed"));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Merge all" }));
    await screen.findByText("Merged First");
    await screen.findByText("Merged Second");
    await act(() => useGitActions.getState().undoLastMerge("a"));
    await waitFor(() => expect(screen.queryByText("Merged First")).toBeNull());
    // Removed: its name is no longer known, and its id is not shown instead.
    act(() => useAgents.setState((s) => ({ agents: { a: s.agents.a }, order: ["a"] })));
    rerender(
      <>
        <MergeAllButton names={{ a: "First" }} />
        <ConfirmDialog />
      </>,
    );
    expect(screen.queryByText("Merged Second")).toBeNull();
    expect(screen.queryByText("Merged b")).toBeNull();
    useAgents.setState({ agents: {}, order: [] });
  });

  it("merge all with nothing committed says so and merges nothing", async () => {
    useAgents.setState({ agents: {}, order: [] });
    useAgents.getState().adopt([agentInfo("n1", { git_status: "None" }) as never], [], []);
    useNotices.setState({ messages: [] });
    render(<MergeAllButton />);
    fireEvent.click(screen.getByText("Merge all committed"));
    await waitFor(() =>
      expect(useNotices.getState().messages.map((m) => m.text)).toEqual([
        "Nothing to merge: no agent has committed work that is not merged yet.",
      ]),
    );
    expect(t.invokes("merge_all_safe")).toHaveLength(0);
    expect(screen.queryByRole("dialog")).toBeNull();
    useAgents.setState({ agents: {}, order: [] });
  });

  it("an undo the workspace refused for good is no longer offered", async () => {
    answers.undo_last_merge = () => {
      throw "Cannot undo the merge: main has moved since the merge (HEAD is no longer the merge commit abc)";
    };
    render(
      <>
        <GitActionsBar agent={{ ...agent, git_status: "Merged" }} />
        <ConfirmDialog />
      </>,
    );
    fireEvent.click(screen.getByText("Undo merge"));
    const q = await screen.findByRole("dialog");
    expect(q.textContent).toContain("otherwise nothing changes");
    fireEvent.click(within(q).getByRole("button", { name: "Undo merge" }));
    await screen.findByText(/main has moved since the merge/);
    expect(screen.queryByText("Undo merge")).toBeNull();
    expect(screen.getByTestId("git-status").textContent).toBe("merged");
  });
});
