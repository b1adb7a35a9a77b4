import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { setShellPresenter, startShellEvents, useShells } from "../src/stores/shells";
import { panelType } from "../src/panels/registry";
import "../src/panels";
import { agentInfo, fakeNative } from "./fakeNative";
import { shellFolder, useSelectedWorkspace } from "../src/stores/selectedWorkspace";
import { useAgents, type AgentEntry } from "../src/stores/agents";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";

let stop: (() => void) | null = null;
let shown: string[] = [];
beforeEach(() => {
  resetBridgeForTests();
  useShells.setState({ shells: {}, error: null });
  shown = [];
  setShellPresenter((id) => shown.push(id));
  stop = startShellEvents();
});
afterEach(() => {
  stop?.();
  setShellPresenter(() => {});
  resetBridgeForTests();
});

describe("shells", () => {
  it("each new shell gets a panel of its own, and closing its panel ends it", async () => {
    let n = 0;
    const t = fakeNative({ spawn_shell: () => ({ shell_id: `s${++n}` }), kill_shell: () => null });
    await useShells.getState().open("/repo");
    await useShells.getState().open(null);
    expect(t.invokes("spawn_shell").map((m) => m.args)).toEqual([{ cwd: "/repo" }, { cwd: null }]);
    expect(shown).toEqual(["s1", "s2"]);
    panelType("shell")!.onClose!({ shellId: "s1" });
    await Promise.resolve();
    expect(t.invokes("kill_shell").map((m) => m.args)).toEqual([{ shellId: "s1" }]);
    expect(Object.keys(useShells.getState().shells)).toEqual(["s2"]);
  });

  it("an exited shell stays until closed and is marked exited", async () => {
    const t = fakeNative({ spawn_shell: () => ({ shell_id: "s1" }) });
    await useShells.getState().open(null);
    t.emit("shell-exited", { id: "s1", name: "Shell", state: { type: "Idle" } });
    expect(useShells.getState().shells.s1).toEqual({ id: "s1", cwd: null, exited: true });
  });

  it.each([
    ["the selected agent's worktree", "a1", "/w/alpha", "/w/alpha/.worktrees/vorn/a1"],
    ["the chosen workspace with no agent selected", null, "/w/alpha", "/w/alpha"],
    ["the home folder only with neither", null, null, null],
  ])("a new shell starts in %s", (_n, selected, workspace, want) => {
    usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
    const e = {
      info: agentInfo("a1", { workspace_path: "/w/alpha", worktree_path: "/w/alpha/.worktrees/vorn/a1" }),
      live: true,
    } as unknown as AgentEntry;
    useAgents.setState({ agents: { a1: e }, order: ["a1"], selectedId: selected, workspaces: workspace ? [workspace] : [] });
    useSelectedWorkspace.setState({ path: workspace });
    expect(shellFolder()).toBe(want);
    useAgents.setState({ agents: {}, order: [], selectedId: null, workspaces: [] });
  });

  it("a shell that could not start shows why and opens no panel", async () => {
    fakeNative({
      spawn_shell: () => {
        throw "Invalid path: /gone";
      },
    });
    expect(await useShells.getState().open("/gone")).toBeNull();
    expect(useShells.getState().error).toBe("Invalid path: /gone");
    expect(shown).toEqual([]);
  });
});
