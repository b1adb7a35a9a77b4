import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { Workbench } from "../src/components/Workbench";
import { useLayout } from "../src/stores/layout";
import { useAgents } from "../src/stores/agents";
import { useSession } from "../src/stores/session";
import { useSelectedWorkspace } from "../src/stores/selectedWorkspace";
import { openWorkspacePanel } from "../src/panelActions";
import { startResumeView } from "../src/resumeView";
import { normalizeLayouts, type Layouts } from "../src/api/preferences";
import "../src/panels";
import { agentEntry, agentInfo, fakeNative, settle } from "./fakeNative";

vi.mock("../src/components/TerminalView", () => ({
  TerminalView: ({ source }: { source: { key: string } }) => <div data-testid="terminal" data-key={source.key} />,
}));

const panelIds = () => (useLayout.getState().host!.serialize() as { panels: Record<string, unknown> }).panels;

// A layout as the workbench saves it, with the given panels each in a column of its own.
function savedLayout(panels: { id: string; component: string; params?: Record<string, unknown> }[]): unknown {
  return {
    grid: {
      root: {
        type: "branch",
        data: panels.map((p, i) => ({ type: "leaf", data: { views: [p.id], activeView: p.id, id: String(i + 1) }, size: 300 })),
        size: 600,
      },
      width: 900,
      height: 600,
      orientation: "HORIZONTAL",
    },
    panels: Object.fromEntries(panels.map((p) => [p.id, { id: p.id, contentComponent: p.component, title: p.id, params: p.params ?? {} }])),
    activeGroup: "1",
  };
}

const withAgents = savedLayout([{ id: "agents", component: "agents" }]);
const workedIn = savedLayout([
  { id: "agents", component: "agents" },
  { id: "history-/w/b", component: "history", params: { workspacePath: "/w/b" } },
  { id: "shell-s1", component: "shell", params: { shellId: "s1" } },
]);

let saves: Layouts[] = [];
let stop: (() => void) | null = null;
function start(layouts: unknown) {
  saves = [];
  fakeNative({
    save_layouts: (a) => {
      saves.push(a.layouts as Layouts);
      return null;
    },
    set_selected_agent: () => null,
  });
  useLayout.setState({ layouts: normalizeLayouts(layouts), loaded: true, host: null, unreadable: false });
}

beforeEach(() => {
  resetBridgeForTests();
  useSession.setState({ restored: false, error: null, damage: null });
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
  useSelectedWorkspace.setState({ path: null });
});
afterEach(() => {
  stop?.();
  stop = null;
  cleanup();
  resetBridgeForTests();
});

function twoAgents() {
  const a1 = agentEntry(true);
  const a2 = { ...agentEntry(false), info: agentInfo("a2", { workspace_path: "/w/a" }) as never };
  useAgents.setState({ agents: { a1, a2 }, order: ["a1", "a2"], workspaces: ["/repo", "/w/a", "/w/b"] });
}

describe("coming back where the user was", () => {
  it("draws the panels the user had open rather than the preset, without the shells that ended with the last run", async () => {
    start({ presets: { default: withAgents }, activePreset: "default", current: { layout: workedIn, workspace: null, agent: null } });
    render(<Workbench />);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    await settle();
    expect(Object.keys(panelIds()).sort()).toEqual(["agents", "history-/w/b"]);
  });

  it.each([
    ["a file from before the view was kept", { presets: { default: workedIn }, activePreset: "default" }],
    [
      "a kept view that is not a layout",
      { presets: { default: workedIn }, activePreset: "default", current: { layout: "junk", workspace: 3, agent: null } },
    ],
  ])("%s still opens with its preset", async (_name, layouts) => {
    start(layouts);
    render(<Workbench />);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    expect(Object.keys(panelIds())).toContain("history-/w/b");
    // The preset itself is left alone.
    expect(useLayout.getState().layouts.presets.default).toEqual(workedIn);
  });

  it("selects the saved agent and workspace once the agents are known, and keeps what changes after that", async () => {
    start({
      presets: {},
      activePreset: "default",
      current: {
        layout: savedLayout([{ id: "history-/w/b", component: "history", params: { workspacePath: "/w/b" } }]),
        workspace: "/w/b",
        agent: "a2",
      },
    });
    render(<Workbench />);
    stop = startResumeView(0);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    await settle();
    // Nothing is selected nor written before the session is back: the saved view would be lost.
    expect(useAgents.getState().selectedId).toBeNull();
    expect(saves).toEqual([]);

    twoAgents();
    act(() => useSession.setState({ restored: true }));
    await waitFor(() => expect(useAgents.getState().selectedId).toBe("a2"));
    // The agent's own workspace is not the one the user chose last.
    expect(useSelectedWorkspace.getState().path).toBe("/w/b");
    // Bringing the selection back does not open the agents panel the user had closed.
    expect(Object.keys(panelIds())).toEqual(["history-/w/b"]);

    act(() => {
      useAgents.getState().select("a1", false);
      openWorkspacePanel("files", "/w/a");
    });
    await waitFor(() => expect(saves.at(-1)?.current?.agent).toBe("a1"));
    const last = saves.at(-1)!;
    expect(last.current!.workspace).toBe("/repo");
    expect(Object.keys((last.current!.layout as { panels: object }).panels).sort()).toEqual(["files-/w/a", "history-/w/b"]);
    // The presets travel unchanged beside the kept view.
    expect(last.presets).toEqual({});
    expect(last.activePreset).toBe("default");
  });

  it("does not select an agent or workspace that is gone, and closes the panels of an agent that is gone", async () => {
    const layout = savedLayout([
      { id: "agents", component: "agents" },
      { id: "source-control-removed", component: "source-control", params: { agentId: "removed" } },
      { id: "source-control-a1", component: "source-control", params: { agentId: "a1" } },
    ]);
    start({ presets: {}, activePreset: "default", current: { layout, workspace: "/w/gone", agent: "removed" } });
    render(<Workbench />);
    stop = startResumeView(0);
    twoAgents();
    act(() => useSession.setState({ restored: true }));
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    await settle();
    // Kept from here on: what a change writes shows what was brought back.
    act(() => openWorkspacePanel("todos", "/w/a"));
    await waitFor(() => expect(saves.length).toBeGreaterThan(0));
    expect(saves.at(-1)!.current).toMatchObject({ agent: null, workspace: null });
    expect(useAgents.getState().selectedId).toBeNull();
    expect(Object.keys(panelIds()).sort()).toEqual(["agents", "source-control-a1", "todos-/w/a"]);
  });

  it("never writes the view over a layouts file that could not be read", async () => {
    start({ presets: {}, activePreset: "default" });
    useLayout.setState({ unreadable: true });
    render(<Workbench />);
    stop = startResumeView(0);
    twoAgents();
    act(() => useSession.setState({ restored: true }));
    await settle();
    act(() => useAgents.getState().select("a1", false));
    await new Promise((r) => setTimeout(r, 20));
    expect(saves).toEqual([]);
  });
});
