import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import {
  activityCounts,
  activitySummary,
  attentionCounts,
  lastActivity,
  startAttentionReports,
  markQuiet,
  notePageResize,
  QUIET_AFTER_MS,
  REDRAW_GRACE_MS,
  SPEAKING_GATHER_MS,
  startAgentEvents,
  useAgents,
  useQuiet,
  workspaceLabel,
} from "../src/stores/agents";
import { TitleBar } from "../src/components/TitleBar";
import { StatusBar } from "../src/components/StatusBar";
import { stateLabel } from "../src/components/Sidebar";
import { useLayout } from "../src/stores/layout";
import { useChanges } from "../src/stores/changes";
import { useSelectedWorkspace } from "../src/stores/selectedWorkspace";
import { ContextMenuHost } from "../src/components/ContextMenu";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { Sidebar } from "../src/components/Sidebar";
import { agentInfo, fakeNative, HOLD, settle } from "./fakeNative";

let stop: (() => void) | null = null;

function resetAgents() {
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [], size: { cols: 120, rows: 30 } });
}

beforeEach(() => {
  resetBridgeForTests();
  resetAgents();
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  stop = startAgentEvents();
});
afterEach(() => {
  cleanup();
  stop?.();
  resetBridgeForTests();
});

const agent = (id: string) => useAgents.getState().agents[id];

describe("starting an agent", () => {
  it("reserves a name, spawns with it and the terminal size, shows the phases and selects the agent", async () => {
    const prefs = defaultPreferences();
    prefs.agentExtraArgs.Codex = "--model o3";
    usePreferences.setState({ prefs });
    useAgents.getState().setSize(100, 40);
    const t = fakeNative({
      reserve_agent_name: () => ({ animal: "otter", display_name: "Agent Otter" }),
      spawn_agent: () => HOLD,
      set_selected_agent: () => null,
    });
    const started = useAgents.getState().start("Codex", "/repo", { select: true });
    await settle();
    const call = t.invokes("spawn_agent")[0];
    const id = call.args.agentId as string;
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(call.args).toEqual({
      workspace: "/repo",
      instruction: "",
      name: "Agent Otter",
      agentType: "Codex",
      agentId: id,
      reservedAnimal: "otter",
      extraArgsRaw: "--model o3",
      cols: 100,
      rows: 40,
    });
    expect(t.invokes("reserve_agent_name")[0].args).toEqual({ workspace: "/repo" });
    t.emit("spawn-progress", { agent_id: id, phase: "spawning_process" });
    expect(useAgents.getState().pending[id].phase).toBe("spawning_process");

    const info = agentInfo(id, { agent_type: "Codex", name: "Agent Otter" });
    t.emit("agent-spawned", info);
    t.resolve(call.id, info);
    expect(await started).toBe(id);
    expect(useAgents.getState().pending[id]).toBeUndefined();
    // The event and the reply announce one start.
    expect(agent(id)).toMatchObject({ live: true, epoch: 1 });
    expect(useAgents.getState().order).toEqual([id]);
    expect(useAgents.getState().selectedId).toBe(id);
    expect(t.invokes("set_selected_agent")[0].args).toEqual({ agentId: id });
  });

  it("a failed spawn is shown once with its text, in the sidebar under its workspace", async () => {
    const t = fakeNative({
      reserve_agent_name: () => ({ animal: "lynx", display_name: "Agent Lynx" }),
      spawn_agent: () => HOLD,
    });
    useAgents.getState().addWorkspace("/repo");
    render(<Sidebar />);
    let started!: Promise<string | null>;
    act(() => {
      started = useAgents.getState().start("ClaudeCode", "/repo");
    });
    await act(settle);
    expect(screen.getByTestId("spawn-pending").textContent).toContain("Agent Lynx");
    const call = t.invokes("spawn_agent")[0];
    const id = call.args.agentId as string;
    const error = "Worktree creation failed: Worktree already exists: /repo/.worktrees/vorn/lynx";
    act(() => {
      t.emit("agent-spawn-failed", {
        error: "Worktree already exists: /repo/.worktrees/vorn/lynx",
        agent_id_attempted: id,
        workspace: "/repo",
        phase: "create_worktree",
      });
      t.fail(call.id, error);
    });
    await act(async () => {
      expect(await started).toBeNull();
    });
    expect(useAgents.getState().failures).toEqual([{ agentId: id, name: "Agent Lynx", workspace: "/repo", error }]);
    expect(screen.queryByTestId("spawn-pending")).toBeNull();
    const shown = screen.getAllByTestId("spawn-failure");
    expect(shown).toHaveLength(1);
    expect(shown[0].textContent).toContain(error);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("spawn-failure")).toBeNull();
  });

  it("a failure announced for a spawn this page did not start is shown too", () => {
    const t = fakeNative({});
    useAgents.getState().addWorkspace("/repo");
    render(<Sidebar />);
    act(() =>
      t.emit("agent-spawn-failed", {
        error: "Failed to spawn agent process: no claude",
        agent_id_attempted: "x1",
        workspace: "/repo",
        phase: "spawn_with_handle",
      }),
    );
    expect(screen.getByTestId("spawn-failure").textContent).toContain("Failed to spawn agent process: no claude");
  });
});

describe("agent events", () => {
  it("the end of output marks the agent exited and keeps its branch fields", () => {
    const t = fakeNative({});
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    // The reader's record leaves the git fields empty.
    t.emit(
      "agent-state-changed",
      agentInfo("a1", { state: { type: "Idle" }, worktree_branch: null, source_branch: null, files_changed: 3 }),
    );
    expect(agent("a1").info.state).toEqual({ type: "Idle" });
    expect(agent("a1").info.worktree_branch).toBe("vorn/a1");
    expect(agent("a1").info.files_changed).toBe(3);
    expect(agent("a1").live).toBe(true);
  });

  it("a removed agent stays listed as stopped until it is removed by the user", () => {
    const t = fakeNative({});
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    t.emit("agent-removed", { agent_id: "a1" });
    expect(agent("a1")).toMatchObject({ live: false, info: { state: { type: "Idle" } } });
  });
});

describe("stop, restart and remove", () => {
  it("restarts a stopped agent in its worktree with resume, and Codex without", async () => {
    const t = fakeNative({
      spawn_agent: (a) => agentInfo(a.agentId as string, { agent_type: a.agentType, started_at: "2026-01-02T13:00:00Z" }),
    });
    useAgents.getState().adopt(
      [],
      [
        {
          info: agentInfo("c1") as never,
          pid: null,
          title: null,
          terminal_buffer: [],
          last_activity_at: null,
          user_input_history: [],
          task_started_at: null,
        },
        {
          info: agentInfo("x1", { agent_type: "Codex" }) as never,
          pid: null,
          title: null,
          terminal_buffer: [],
          last_activity_at: null,
          user_input_history: [],
          task_started_at: null,
        },
      ],
      [],
    );
    expect(await useAgents.getState().restart("c1")).toBe(true);
    expect(await useAgents.getState().restart("x1")).toBe(true);
    const [c, x] = t.invokes("spawn_agent").map((m) => m.args);
    expect(c).toMatchObject({
      agentId: "c1",
      resume: true,
      worktreePath: "/repo/.worktrees/vorn/c1",
      workspace: "/repo",
      name: "Agent c1",
      agentType: "ClaudeCode",
    });
    expect(x).toMatchObject({ agentId: "x1", resume: false, worktreePath: "/repo/.worktrees/vorn/x1", agentType: "Codex" });
    expect(agent("c1")).toMatchObject({ live: true, restored: false, epoch: 1 });
  });

  it("does not restart an agent that is still running", async () => {
    const t = fakeNative({ spawn_agent: () => agentInfo("a1") });
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    expect(await useAgents.getState().restart("a1")).toBe(false);
    expect(t.invokes("spawn_agent")).toEqual([]);
  });

  it("a failed restart leaves the agent stopped with the reason", async () => {
    fakeNative({
      spawn_agent: () => {
        throw "Failed to spawn agent process: claude not found";
      },
    });
    useAgents.getState().adopt(
      [],
      [
        {
          info: agentInfo("c1") as never,
          pid: null,
          title: null,
          terminal_buffer: [],
          last_activity_at: null,
          user_input_history: [],
          task_started_at: null,
        },
      ],
      [],
    );
    expect(await useAgents.getState().restart("c1")).toBe(false);
    expect(agent("c1").live).toBe(false);
    expect(useAgents.getState().failures).toEqual([
      { agentId: "c1", name: "Agent c1", workspace: "/repo", error: "Failed to spawn agent process: claude not found" },
    ]);
  });

  it.each([
    ["a running agent", true, () => null, false, null],
    [
      "a stopped agent the native side no longer knows",
      false,
      () => {
        throw "Agent a1 not found";
      },
      false,
      null,
    ],
    [
      "a running agent whose removal failed",
      true,
      () => {
        throw "Agent a1 not found";
      },
      true,
      "Agent a1 not found",
    ],
  ])("removing %s", async (_n, live, answer, stays, notice) => {
    const t = fakeNative({ remove_agent: answer, set_selected_agent: () => null, cleanup_single_orphan_worktree: () => null });
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    if (!live) useAgents.setState((s) => ({ agents: { ...s.agents, a1: { ...s.agents.a1, live: false } } }));
    useAgents.getState().select("a1");
    // Its panels and another agent's, open in the workbench.
    let panels = [{ agentId: "a1" }, { agentId: "a2" }, { workspacePath: "/repo" }];
    const host = useLayout.getState().host;
    useLayout.setState({
      host: {
        serialize: () => null,
        restore: () => {},
        focusGroup: () => {},
        closePanels: (gone) => (panels = panels.filter((params) => !gone({ component: "source-control", params }))),
      },
    });
    await useAgents.getState().remove("a1");
    useLayout.setState({ host });
    expect(t.invokes("remove_agent")[0].args).toEqual({ agentId: "a1" });
    expect(Boolean(agent("a1"))).toBe(stays);
    // A removed agent's panels close; one that stays keeps them.
    expect(panels).toEqual(
      stays ? [{ agentId: "a1" }, { agentId: "a2" }, { workspacePath: "/repo" }] : [{ agentId: "a2" }, { workspacePath: "/repo" }],
    );
    if (stays) expect(agent("a1").notice).toBe(notice);
    else expect(useAgents.getState().selectedId).toBeNull();
  });

  it("removing a stopped agent the native side no longer knows removes its worktree and branch, or keeps it with the reason", async () => {
    let cleanup: () => unknown = () => {
      throw "Failed to remove worktree at /repo/.worktrees/vorn/a1 — likely held open by another process. Close any agents using this worktree, then try again.";
    };
    const t = fakeNative({
      remove_agent: () => {
        throw "Agent a1 not found";
      },
      cleanup_single_orphan_worktree: () => cleanup(),
    });
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    useAgents.setState((s) => ({ agents: { ...s.agents, a1: { ...s.agents.a1, live: false } } }));
    await useAgents.getState().remove("a1");
    expect(t.invokes("cleanup_single_orphan_worktree")[0].args).toEqual({
      workspacePath: "/repo",
      worktreePath: "/repo/.worktrees/vorn/a1",
    });
    expect(agent("a1").notice).toContain("likely held open");
    expect(agent("a1").busy).toBeNull();
    cleanup = () => null;
    await useAgents.getState().remove("a1");
    expect(agent("a1")).toBeUndefined();
  });

  it("bulk actions touch only the agents of that workspace", async () => {
    const t = fakeNative({
      stop_agent: () => null,
      spawn_agent: (a) => agentInfo(a.agentId as string, { workspace_path: a.workspace, started_at: "2026-01-03T00:00:00Z" }),
    });
    useAgents
      .getState()
      .adopt([agentInfo("a1") as never, agentInfo("a2") as never, agentInfo("b1", { workspace_path: "/other" }) as never], [], []);
    await useAgents.getState().stopWorkspace("/repo");
    expect(t.invokes("stop_agent").map((m) => m.args.agentId)).toEqual(["a1", "a2"]);
    expect(agent("b1").live).toBe(true);
    await useAgents.getState().restartWorkspace("/repo");
    expect(t.invokes("spawn_agent").map((m) => m.args.agentId)).toEqual(["a1", "a2"]);
  });
});

describe("adopting the saved session", () => {
  it("keeps the first of two saved records with one id, merges saved content into a running agent and orders workspaces", () => {
    const rec = (id: string, over: Record<string, unknown> = {}, buffer: string[] = []) => ({
      info: agentInfo(id, over) as never,
      pid: 12,
      title: `title ${id}`,
      terminal_buffer: buffer,
      last_activity_at: 5,
      user_input_history: [],
      task_started_at: null,
    });
    useAgents
      .getState()
      .adopt(
        [agentInfo("live1", { workspace_path: "/b" }) as never],
        [rec("live1", {}, ["old ", "screen"]), rec("s1", { workspace_path: "/a" }, ["first"]), rec("s1", { name: "dup" }, ["second"])],
        ["/a", "/c"],
      );
    const s = useAgents.getState();
    expect(s.order).toEqual(["live1", "s1"]);
    expect(s.agents.live1).toMatchObject({ live: true, savedBuffer: "old screen", title: "title live1" });
    expect(s.agents.s1).toMatchObject({
      live: false,
      restored: true,
      savedBuffer: "first",
      info: { state: { type: "Idle" }, name: "Agent s1" },
    });
    expect(s.workspaces).toEqual(["/a", "/c", "/b"]);
  });
});

describe("sidebar", () => {
  it("lists workspaces with their agents and states, and selecting an agent tells the native side", async () => {
    const t = fakeNative({ set_selected_agent: () => null });
    useAgents
      .getState()
      .adopt(
        [
          agentInfo("a1") as never,
          agentInfo("f1", { workspace_path: null, worktree_path: "/tmp/vorn-free-f1", worktree_branch: null }) as never,
        ],
        [],
        [],
      );
    render(<Sidebar />);
    const groups = screen.getAllByTestId("workspace");
    expect(groups.map((g) => g.getAttribute("data-workspace"))).toEqual(["/repo", ""]);
    act(() => t.emit("agent-state-changed", agentInfo("a1", { state: { type: "Idle" } })));
    const row = screen.getAllByTestId("agent-row").find((r) => r.getAttribute("data-agent-id") === "a1")!;
    expect(row.querySelector("[data-testid=agent-state]")!.textContent).toBe("exited");
    fireEvent.click(row);
    await waitFor(() => expect(t.invokes("set_selected_agent")[0]?.args).toEqual({ agentId: "a1" }));
  });
});

describe("sidebar repaints", () => {
  // Each change to a row costs the window a repaint; sixteen agents turning quiet at once
  // should change their dots and words, not re-set what stays the same.
  it("an agent going quiet changes its dot and state word, and leaves the rest of its row alone", async () => {
    useQuiet.setState({ quiet: {} });
    useAgents.getState().adopt([agentInfo("a1") as never, agentInfo("a2") as never], [], []);
    render(<Sidebar />);
    const row = screen.getAllByTestId("agent-row").find((r) => r.getAttribute("data-agent-id") === "a1")!;
    const kindDot = row.querySelector("span.truncate > span") as HTMLElement;
    expect(kindDot.style.getPropertyValue("background")).toMatch(/^var\(--/);
    const changed: string[] = [];
    const seen = new MutationObserver((records) => {
      for (const r of records) {
        const el = (r.target.nodeType === 1 ? r.target : r.target.parentElement) as HTMLElement;
        changed.push(`${r.type}:${r.attributeName ?? ""}:${el.getAttribute("data-testid") ?? el.className.split(" ")[0]}`);
      }
    });
    seen.observe(row, { subtree: true, childList: true, attributes: true, characterData: true });
    act(() => useQuiet.getState().setMany(["a1"], true));
    await Promise.resolve();
    seen.disconnect();
    expect(changed.length).toBeGreaterThan(0);
    expect(changed.filter((c) => !c.startsWith("attributes:class:h-2") && !c.includes("agent-state"))).toEqual([]);
    expect(kindDot.style.getPropertyValue("background")).toMatch(/^var\(--/);
  });
});

describe("which agent's output the native side sends", () => {
  it("asks it to stop sending output of an agent this page does not show, once per correction", async () => {
    const t = fakeNative({ set_selected_agent: () => HOLD });
    useAgents.getState().adopt([agentInfo("a1") as never, agentInfo("a2") as never], [], []);
    // The native side chose a1 on its own when it started; the page shows no terminal.
    t.emit("agent-output", { agent_id: "a1", data: "x" });
    t.emit("agent-output", { agent_id: "a1", data: "y" });
    await settle();
    const first = t.invokes("set_selected_agent");
    expect(first.map((c) => c.args)).toEqual([{ agentId: null }]);
    t.resolve(first[0].id, null);
    await settle();
    // Output of the agent the page shows is what it asked for.
    act(() => useAgents.getState().select("a2"));
    await settle();
    expect(t.invokes("set_selected_agent").map((c) => c.args)).toEqual([{ agentId: null }, { agentId: "a2" }]);
    t.resolve(t.invokes("set_selected_agent")[1].id, null);
    await settle();
    t.emit("agent-output", { agent_id: "a2", data: "z" });
    await settle();
    expect(t.invokes("set_selected_agent")).toHaveLength(2);
  });

  it("sends selections one after another, so the last one asked for is the one that holds", async () => {
    const t = fakeNative({ set_selected_agent: () => HOLD });
    useAgents.getState().adopt([agentInfo("a1") as never, agentInfo("a2") as never], [], []);
    act(() => useAgents.getState().select("a1"));
    act(() => useAgents.getState().select("a2"));
    await settle();
    expect(t.invokes("set_selected_agent").map((c) => c.args)).toEqual([{ agentId: "a1" }]);
    t.resolve(t.invokes("set_selected_agent")[0].id, null);
    await settle();
    expect(t.invokes("set_selected_agent").map((c) => c.args)).toEqual([{ agentId: "a1" }, { agentId: "a2" }]);
  });
});

describe("sidebar menus", () => {
  it("open an agent's changes and a workspace's panels, and show an agent's pull request", () => {
    fakeNative({});
    const opened: Array<{ id: string; component: string; params?: Record<string, unknown> }> = [];
    useLayout.setState({ host: { serialize: () => null, restore: () => {}, focusGroup: () => {}, openPanel: (p) => opened.push(p) } });
    useAgents.getState().adopt([agentInfo("a1", { pr_url: "https://example.com/o/r/pull/7", git_status: "PrCreated" }) as never], [], []);
    render(
      <>
        <Sidebar />
        <ContextMenuHost />
      </>,
    );
    expect(screen.getByTestId("agent-pr-badge").textContent).toBe("PR #7(open)");
    const pick = (target: Element, label: string) => {
      fireEvent.contextMenu(target);
      fireEvent.click(screen.getAllByRole("menuitem").find((m) => m.textContent === label)!);
    };
    pick(screen.getByTestId("agent-row"), "Changes and git actions");
    pick(screen.getByText(workspaceLabel("/repo")), "History, pull and push");
    pick(screen.getByText(workspaceLabel("/repo")), "Pull requests and issues");
    useLayout.setState({ host: null });
    expect(opened.map((p) => [p.component, p.params])).toEqual([
      ["source-control", { agentId: "a1" }],
      ["history", { workspacePath: "/repo" }],
      ["forge", { workspacePath: "/repo" }],
    ]);
  });
});

describe("one set of state words", () => {
  // Working, quiet (waiting for the user), program ended, stopped, from the saved session.
  function mixedAgents() {
    useQuiet.setState({ quiet: {} });
    useAgents.getState().adopt(
      [
        agentInfo("run") as never,
        agentInfo("quiet") as never,
        agentInfo("done", { state: { type: "Idle" } }) as never,
        agentInfo("stopped") as never,
      ],
      [
        {
          info: agentInfo("saved") as never,
          pid: null,
          title: null,
          terminal_buffer: [],
          last_activity_at: null,
          user_input_history: [],
          task_started_at: null,
        },
      ],
      [],
    );
    useAgents.setState((s) => ({ agents: { ...s.agents, stopped: { ...s.agents.stopped, live: false } } }));
    const now = 1_000_000;
    lastActivity.set("run", now - 100);
    lastActivity.set("quiet", now - QUIET_AFTER_MS - 1);
    markQuiet(now);
  }

  it("the rows, the title bar, the status bar, the tray and the badge tell the same agents the same way", async () => {
    const t = fakeNative({ set_attention_state: () => null, flash_window: () => null });
    mixedAgents();
    const off = startAttentionReports();
    render(
      <>
        <Sidebar />
        <TitleBar />
        <StatusBar />
      </>,
    );
    const words = Object.fromEntries(
      screen.getAllByTestId("agent-row").map((r) => [r.getAttribute("data-agent-id"), within(r).getByTestId("agent-state").textContent]),
    );
    expect(words).toEqual({ run: "working", quiet: "ready", done: "exited", stopped: "stopped", saved: "saved" });
    expect(screen.getByTestId("agent-summary").textContent).toBe("5 agents · 1 working · 1 ready · 1 exited · 1 stopped · 1 saved");
    expect(screen.getByTestId("status-bar").textContent).toContain("1 working · 1 ready");
    await settle();
    // The tray and the badge count the agents whose program runs, and as ready the one that waits.
    expect(t.invokes("set_attention_state").at(-1)?.args).toEqual({ total: 2, ready: 1 });

    // The quiet one speaks again: every place says so at once.
    act(() => useQuiet.getState().set("quiet", false));
    expect(
      within(screen.getAllByTestId("agent-row").find((r) => r.getAttribute("data-agent-id") === "quiet")!).getByTestId("agent-state")
        .textContent,
    ).toBe("working");
    expect(screen.getByTestId("agent-summary").textContent).toBe("5 agents · 2 working · 1 exited · 1 stopped · 1 saved");
    expect(screen.getByTestId("status-bar").textContent).toContain("2 working · 0 ready");
    await settle();
    expect(t.invokes("set_attention_state").at(-1)?.args).toEqual({ total: 2, ready: 0 });
    off();
  });

  it("quiet agents that print again together change the list, the counts and the tray once", async () => {
    const t = fakeNative({ set_attention_state: () => null, flash_window: () => null });
    const ids = Array.from({ length: 16 }, (_, i) => `a${i}`);
    useQuiet.setState({ quiet: {} });
    useAgents.getState().adopt(
      ids.map((id) => agentInfo(id) as never),
      [],
      [],
    );
    const now = Date.now();
    for (const id of ids) lastActivity.set(id, now - QUIET_AFTER_MS - 1);
    markQuiet(now);
    const off = startAttentionReports();
    render(<Sidebar />);
    await settle();
    expect(t.invokes("set_attention_state").at(-1)?.args).toEqual({ total: 16, ready: 16 });
    const reportsBefore = t.invokes("set_attention_state").length;
    let changes = 0;
    const offQuiet = useQuiet.subscribe(() => changes++);
    // Each agent's first output in a frame of its own, the way they come when all start at once.
    for (const id of ids) t.emit("agent-activity", { agent_id: id });
    expect(changes).toBe(0);
    await act(() => new Promise((r) => setTimeout(r, SPEAKING_GATHER_MS + 10)));
    expect(changes).toBe(1);
    const words = screen.getAllByTestId("agent-row").map((r) => within(r).getByTestId("agent-state").textContent);
    expect(words).toEqual(ids.map(() => "working"));
    await settle();
    expect(
      t
        .invokes("set_attention_state")
        .slice(reportsBefore)
        .map((m) => m.args),
    ).toEqual([{ total: 16, ready: 0 }]);
    // More output of working agents changes nothing.
    for (const id of ids) t.emit("agent-activity", { agent_id: id });
    await act(() => new Promise((r) => setTimeout(r, SPEAKING_GATHER_MS + 10)));
    expect(changes).toBe(1);
    offQuiet();
    off();
  });

  it("a quiet agent's redraw after this page resized its terminal is not work; later output is", async () => {
    const t = fakeNative({ set_attention_state: () => null, flash_window: () => null });
    useQuiet.setState({ quiet: {} });
    useAgents.getState().adopt([agentInfo("q1") as never, agentInfo("q2") as never], [], []);
    const now = Date.now();
    for (const id of ["q1", "q2"]) lastActivity.set(id, now - QUIET_AFTER_MS - 1);
    markQuiet(now);
    expect(useQuiet.getState().quiet).toEqual({ q1: true, q2: true });
    notePageResize("q1");
    t.emit("agent-activity", { agent_id: "q1" });
    t.emit("agent-activity", { agent_id: "q2" });
    await act(() => new Promise((r) => setTimeout(r, SPEAKING_GATHER_MS + 10)));
    // q2 printed by itself; q1 only drew itself again at its new size.
    expect(useQuiet.getState().quiet).toEqual({ q1: true, q2: false });
    notePageResize("q1", Date.now() - REDRAW_GRACE_MS - 1);
    t.emit("agent-activity", { agent_id: "q1" });
    await act(() => new Promise((r) => setTimeout(r, SPEAKING_GATHER_MS + 10)));
    expect(useQuiet.getState().quiet.q1).toBe(false);
  });

  it("counts by the row's word", () => {
    mixedAgents();
    const c = activityCounts(useAgents.getState(), useQuiet.getState().quiet);
    expect(c).toEqual({ listed: 5, working: 1, ready: 1, exited: 1, error: 0, stopped: 1, saved: 1 });
    expect(attentionCounts(c)).toEqual({ total: 2, ready: 1 });
    const none = activityCounts({ agents: {}, order: [] }, {});
    expect(activitySummary(none)).toBe("No agents");
  });

  it("shows a running agent that has printed nothing for a while as ready", () => {
    useQuiet.setState({ quiet: {} });
    useAgents.getState().adopt([agentInfo("busy") as never, agentInfo("waiting") as never], [], []);
    const now = 1_000_000;
    lastActivity.set("busy", now - 100);
    lastActivity.set("waiting", now - QUIET_AFTER_MS - 1);
    markQuiet(now);
    const quiet = useQuiet.getState().quiet;
    expect(stateLabel(agent("busy"), !!quiet.busy)).toBe("working");
    expect(stateLabel(agent("waiting"), !!quiet.waiting)).toBe("ready");
  });
});

describe("an agent that resolves conflicts in the repository", () => {
  const resolver = agentInfo("fix", {
    name: "Pull Conflict Resolver",
    agent_type: "Kimi",
    workspace_path: null,
    worktree_path: "/repo",
    worktree_branch: null,
    source_branch: null,
  });

  it("is listed under its workspace, and the user's edits there are not counted as its changes", async () => {
    const diff = (id: string, path: string, files: string[]) => ({
      agent_id: id,
      worktree_path: path,
      changes: files.map((f) => ({ path: f, status: "Modified", insertions: 1, deletions: 0, committed: false })),
      total_insertions: files.length,
      total_deletions: 0,
    });
    fakeNative({
      get_unified_diff: () => [diff("w1", "/repo/.worktrees/vorn/w1", ["x.ts"]), diff("fix", "/repo", ["mine1.txt", "mine2.txt"])],
    });
    useAgents
      .getState()
      .adopt(
        [
          agentInfo("w1") as never,
          resolver as never,
          agentInfo("free", { workspace_path: null, worktree_path: "/tmp/vorn-free-free", worktree_branch: null }) as never,
        ],
        [],
        [],
      );
    await useChanges.getState().refreshAll();
    render(<Sidebar />);
    const groups = screen.getAllByTestId("workspace");
    const rowsOf = (ws: string) =>
      within(groups.find((g) => g.getAttribute("data-workspace") === ws)!)
        .getAllByTestId("agent-row")
        .map((r) => r.getAttribute("data-agent-id"));
    expect(rowsOf("/repo")).toEqual(["w1", "fix"]);
    expect(rowsOf("")).toEqual(["free"]);
    expect(screen.getAllByTestId("agent-change-count").map((r) => r.textContent)).toEqual(["Agent w11+1−0"]);
  });

  it("selecting it chooses its workspace", () => {
    useAgents.getState().adopt([resolver as never], [], []);
    fakeNative({ set_selected_agent: () => null });
    useSelectedWorkspace.getState().select(null);
    useAgents.getState().select("fix");
    expect(useSelectedWorkspace.getState().path).toBe("/repo");
  });
});

describe("stop all agents of a workspace", () => {
  it("asks as Quit does, names who is interrupted, and stops nothing on Cancel", async () => {
    const t = fakeNative({ stop_agent: () => null, set_selected_agent: () => null });
    useAgents.getState().adopt([agentInfo("s1", { name: "Agent One" }) as never, agentInfo("s2", { name: "Agent Two" }) as never], [], []);
    render(
      <>
        <Sidebar />
        <ContextMenuHost />
        <ConfirmDialog />
      </>,
    );
    const stopAllFromMenu = () => {
      fireEvent.contextMenu(screen.getByText(workspaceLabel("/repo")));
      fireEvent.click(screen.getAllByRole("menuitem").find((m) => m.textContent === "Stop all agents")!);
    };
    stopAllFromMenu();
    let q = await screen.findByRole("dialog", { name: "Stop 2 running agents?" });
    expect(q.textContent).toContain("Agent One, Agent Two are stopped");
    fireEvent.click(within(q).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(t.invokes("stop_agent")).toHaveLength(0);
    stopAllFromMenu();
    q = await screen.findByRole("dialog", { name: "Stop 2 running agents?" });
    fireEvent.click(within(q).getByRole("button", { name: "Stop all" }));
    await waitFor(() => expect(t.invokes("stop_agent")).toHaveLength(2));
  });
});
