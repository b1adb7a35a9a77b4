import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { resetBridgeForTests } from "../src/bridge";
import { startAgentEvents, useAgents } from "../src/stores/agents";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { AgentsPanel } from "../src/panels/agents/AgentsPanel";
import { WorkspaceDialog } from "../src/components/WorkspaceDialog";
import { chooseWorkspace } from "../src/workspaces";
import { agentInfo, fakeNative, type Handler } from "./fakeNative";

// The terminal itself needs a real browser; here only what it is given matters.
vi.mock("../src/components/TerminalView", () => ({
  TerminalView: ({ source }: { source: { key: string; readOnly: boolean } }) => (
    <div data-testid="terminal" data-key={source.key} data-readonly={String(source.readOnly)} />
  ),
}));

let stop: (() => void) | null = null;
beforeEach(() => {
  resetBridgeForTests();
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  stop = startAgentEvents();
});
afterEach(() => {
  cleanup();
  stop?.();
  resetBridgeForTests();
});

// The agent's uncommitted and committed files as the diff commands answer them.
function changes(uncommitted: string[], committed: string[]): Record<string, Handler> {
  const rec = (paths: string[]) => ({
    agent_id: "a1",
    worktree_path: "/repo/.worktrees/vorn/a1",
    workspace_path: "/repo",
    changes: paths.map((path) => ({ path, status: "Modified", insertions: 1, deletions: 0 })),
    total_insertions: paths.length,
    total_deletions: 0,
  });
  return { get_diff: () => rec(uncommitted), get_branch_diff: () => rec(committed) };
}

function showAgent(handlers: Record<string, Handler>) {
  const t = fakeNative({ set_selected_agent: () => null, ...handlers });
  useAgents.getState().adopt([agentInfo("a1") as never], [], []);
  useAgents.getState().select("a1");
  render(<AgentsPanel />);
  return t;
}

describe("the agent panel", () => {
  it("stops the agent; its terminal then takes no input, and a restart starts a new terminal", async () => {
    const t = showAgent({
      stop_agent: () => null,
      spawn_agent: (a) => agentInfo(a.agentId as string, { started_at: "2026-01-05T00:00:00Z" }),
    });
    // The terminal's code loads with the first terminal shown.
    expect((await screen.findByTestId("terminal")).dataset.readonly).toBe("false");
    const key = screen.getByTestId("terminal").dataset.key;
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await waitFor(() => expect(t.invokes("stop_agent")[0]?.args).toEqual({ agentId: "a1" }));
    act(() => {
      t.emit("agent-state-changed", agentInfo("a1", { state: { type: "Idle" } }));
      t.emit("agent-removed", { agent_id: "a1" });
    });
    await waitFor(() => expect(screen.getByTestId("terminal").dataset.readonly).toBe("true"));
    expect(screen.getByTestId("agent-view-state").textContent).toBe("stopped");
    fireEvent.click(screen.getByRole("button", { name: "Restart" }));
    await waitFor(() => expect(screen.getByTestId("terminal").dataset.readonly).toBe("false"));
    expect(screen.getByTestId("terminal").dataset.key).not.toBe(key);
    expect(t.invokes("spawn_agent")[0].args).toMatchObject({ agentId: "a1", resume: true });
  });

  it("removes the agent and shows the empty panel", async () => {
    const t = showAgent({ remove_agent: () => null, ...changes([], []) });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByTestId("agent-view")).toBeNull());
    expect(t.invokes("remove_agent")[0].args).toEqual({ agentId: "a1" });
    expect(useAgents.getState().agents.a1).toBeUndefined();
  });

  it("shows why a removal failed", async () => {
    showAgent({
      remove_agent: () => {
        throw "Worktree cleanup failed";
      },
      ...changes([], []),
    });
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Worktree cleanup failed"));
  });
});

describe("removing an agent that holds work", () => {
  const cases = [
    {
      what: "uncommitted files",
      uncommitted: ["src/a.ts", "notes.md"],
      committed: [] as string[],
      status: "None",
      lines: ["2 uncommitted files: src/a.ts, notes.md", "The worktree /repo/.worktrees/vorn/a1 and the branch vorn/a1 are deleted."],
    },
    {
      what: "committed but unmerged files",
      uncommitted: [],
      committed: ["lib.ts"],
      status: "Committed",
      lines: ["1 committed file not merged into main: lib.ts", "The worktree /repo/.worktrees/vorn/a1 and the branch vorn/a1 are deleted."],
    },
    { what: "only merged work", uncommitted: [], committed: ["lib.ts"], status: "Merged", lines: null },
    { what: "nothing", uncommitted: [], committed: [], status: "None", lines: null },
    // A conflict resolver works in the user's repository: its files are the user's, and nothing is deleted.
    {
      what: "the user's own files, as a resolver in the repository",
      uncommitted: ["a.txt", "b.txt", "c.txt"],
      committed: [],
      status: "None",
      lines: null,
      over: { workspace_path: null, worktree_path: "/repo", worktree_branch: null, source_branch: null },
    },
  ] as Array<{
    what: string;
    uncommitted: string[];
    committed: string[];
    status: string;
    lines: string[] | null;
    over?: Record<string, unknown>;
  }>;
  for (const c of cases) {
    it(`with ${c.what}: ${c.lines ? "asks, naming what is lost" : "removes without a question"}`, async () => {
      const t = fakeNative({ set_selected_agent: () => null, remove_agent: () => null, ...changes(c.uncommitted, c.committed) });
      useAgents.getState().adopt([agentInfo("a1", { git_status: c.status, ...c.over }) as never], [], []);
      useAgents.getState().select("a1");
      render(
        <>
          <AgentsPanel />
          <ConfirmDialog />
        </>,
      );
      fireEvent.click(screen.getByRole("button", { name: "Remove" }));
      if (!c.lines) {
        await waitFor(() => expect(t.invokes("remove_agent")).toHaveLength(1));
        expect(screen.queryByRole("dialog")).toBeNull();
        return;
      }
      let q = await screen.findByRole("dialog", { name: "Remove Agent a1?" });
      expect(
        within(q)
          .getAllByRole("listitem")
          .map((li) => li.textContent),
      ).toEqual(c.lines);
      // The safe answer has the focus.
      expect(document.activeElement?.textContent).toBe("Cancel");
      fireEvent.click(within(q).getByRole("button", { name: "Cancel" }));
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(t.invokes("remove_agent")).toHaveLength(0);
      expect(useAgents.getState().agents.a1).toBeDefined();
      fireEvent.click(screen.getByRole("button", { name: "Remove" }));
      q = await screen.findByRole("dialog", { name: "Remove Agent a1?" });
      fireEvent.click(within(q).getByRole("button", { name: "Remove and delete work" }));
      await waitFor(() => expect(useAgents.getState().agents.a1).toBeUndefined());
      expect(t.invokes("remove_agent")).toHaveLength(1);
    });
  }
});

describe("choosing a workspace", () => {
  it("uses the system's folder chooser where there is one", async () => {
    const t = fakeNative({ "plugin:dialog|open": () => "/home/me/proj", check_git_repo: () => true, save_preferences: () => null });
    expect(await chooseWorkspace()).toBe("/home/me/proj");
    expect(t.invokes("plugin:dialog|open")[0].args).toEqual({ options: { directory: true, multiple: false, title: "Open workspace" } });
    expect(useAgents.getState().workspaces).toEqual(["/home/me/proj"]);
    expect((t.invokes("save_preferences")[0].args.preferences as { recentWorkspaces: string[] }).recentWorkspaces).toEqual([
      "/home/me/proj",
    ]);
  });

  it("asks for a path where there is none, and keeps the recent list without repeats", async () => {
    const prefs = defaultPreferences();
    prefs.recentWorkspaces = ["/a", "/b"];
    usePreferences.setState({ prefs });
    const t = fakeNative({
      "plugin:dialog|open": () => {
        throw "plugin:dialog|open needs the desktop window";
      },
      check_git_repo: () => true,
      save_preferences: () => null,
    });
    render(<WorkspaceDialog />);
    let chosen!: Promise<string | null>;
    act(() => {
      chosen = chooseWorkspace();
    });
    const input = await screen.findByLabelText("Workspace path");
    fireEvent.change(input, { target: { value: "  /b  " } });
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await act(async () => {
      expect(await chosen).toBe("/b");
    });
    expect((t.invokes("save_preferences")[0].args.preferences as { recentWorkspaces: string[] }).recentWorkspaces).toEqual(["/b", "/a"]);
  });

  it("cancelling adds nothing", async () => {
    const t = fakeNative({ "plugin:dialog|open": () => null, save_preferences: () => null });
    expect(await chooseWorkspace()).toBeNull();
    expect(useAgents.getState().workspaces).toEqual([]);
    expect(t.invokes("save_preferences")).toEqual([]);
  });
});
