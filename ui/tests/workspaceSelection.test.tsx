import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { startAgentEvents, useAgents } from "../src/stores/agents";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { useSelectedWorkspace } from "../src/stores/selectedWorkspace";
import { useUi } from "../src/stores/ui";
import { Sidebar } from "../src/components/Sidebar";
import { StatusBar } from "../src/components/StatusBar";
import { WorkspaceDialog } from "../src/components/WorkspaceDialog";
import { WorkspaceCheckDialog } from "../src/components/WorkspaceCheckDialog";
import { registerAgentCommands } from "../src/agentCommands";
import { useGlobalShortcuts } from "../src/App";
import { agentInfo, fakeNative, HOLD, settle, type Handler } from "./fakeNative";

const offs: (() => void)[] = [];

function Shell() {
  useGlobalShortcuts();
  return (
    <>
      <Sidebar />
      <StatusBar />
      <WorkspaceDialog />
      <WorkspaceCheckDialog />
    </>
  );
}

function native(extra: Record<string, Handler> = {}) {
  return fakeNative({
    reserve_agent_name: () => ({ animal: "otter", display_name: "Agent Otter" }),
    spawn_agent: () => HOLD,
    set_selected_agent: () => null,
    save_preferences: () => null,
    ...extra,
  });
}

const ctrlN = () => fireEvent.keyDown(window, { key: "n", code: "KeyN", ctrlKey: true });
const summary = () => screen.getByTestId("workspace-summary").textContent;

beforeEach(() => {
  resetBridgeForTests();
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: ["/w/alpha", "/w/beta"] });
  useSelectedWorkspace.setState({ path: null });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  useUi.setState({ paletteOpen: false });
  offs.push(startAgentEvents(), registerAgentCommands());
});
afterEach(() => {
  cleanup();
  offs.splice(0).forEach((off) => off());
  resetBridgeForTests();
});

describe("the selected workspace", () => {
  it("is chosen by clicking its header, shown, and followed by New agent and Ctrl+N", async () => {
    const t = native();
    render(<Shell />);
    expect(summary()).toBe("No workspace selected");

    fireEvent.click(screen.getByText("beta"));
    expect(screen.getByRole("generic", { name: "Workspace beta" }).getAttribute("aria-current")).toBe("true");
    expect(screen.getByRole("generic", { name: "Workspace alpha" }).getAttribute("aria-current")).toBeNull();
    expect(summary()).toBe("Workspace: beta");

    fireEvent.click(screen.getByRole("button", { name: "New agent" }));
    await settle();
    act(() => ctrlN());
    await settle();
    expect(t.invokes("reserve_agent_name").map((c) => c.args.workspace)).toEqual(["/w/beta", "/w/beta"]);
  });

  it("follows the agent the user selects", async () => {
    const t = native();
    act(() => t.emit("agent-spawned", agentInfo("a1", { workspace_path: "/w/alpha", name: "Agent Lynx" })));
    render(<Shell />);
    fireEvent.click(screen.getByText("beta"));
    fireEvent.click(screen.getByText("Agent Lynx"));
    expect(summary()).toBe("Workspace: alpha");
    act(() => ctrlN());
    await settle();
    expect(t.invokes("reserve_agent_name").map((c) => c.args.workspace)).toEqual(["/w/alpha"]);
  });

  it("with several workspaces and none chosen, asks instead of taking the first", async () => {
    const t = native();
    render(<Shell />);
    act(() => ctrlN());
    await settle();
    expect(t.invokes("reserve_agent_name")).toEqual([]);
    expect(useUi.getState().paletteOpen).toBe(true);
  });
});

// The folder check behind opening a workspace: the system's chooser is missing here, so the
// path dialog asks.
describe("opening a workspace", () => {
  const plain = "/w/plain";
  function folder(state: "repository" | "plain" | "missing", init: Handler = () => null) {
    return native({
      check_git_repo: () => state === "repository",
      read_workspace_file: () => {
        throw state === "plain" ? "Invalid path: is a directory: ." : "No such file or directory: .";
      },
      init_git_repo: init,
    });
  }
  async function openByPath(path: string) {
    fireEvent.click(screen.getByRole("button", { name: "Open…" }));
    const input = await screen.findByRole("textbox", { name: "Workspace path" });
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: path } });
    fireEvent.submit(input.closest("form")!);
  }
  const sidebarNames = () => useAgents.getState().workspaces;

  it.each([
    ["a repository is opened and selected at once", "repository" as const, null, true],
    ["a plain folder is opened after Initialize repository", "plain" as const, "Initialize repository", true],
    ["a plain folder stays out when the user cancels", "plain" as const, "Cancel", false],
    ["a missing folder is refused", "missing" as const, "OK", false],
  ])("%s", async (_name, state, click, added) => {
    const t = folder(state);
    render(<Shell />);
    await openByPath(plain);
    if (click) fireEvent.click(await screen.findByRole("button", { name: click }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await settle();
    expect(sidebarNames().includes(plain)).toBe(added);
    expect(summary()).toBe(added ? "Workspace: plain" : "No workspace selected");
    expect(t.invokes("init_git_repo").map((c) => c.args)).toEqual(click === "Initialize repository" ? [{ path: plain }] : []);
  });

  it("a failed initialization is shown and the folder is not opened", async () => {
    folder("plain", () => {
      throw "git init failed: Permission denied";
    });
    render(<Shell />);
    await openByPath(plain);
    fireEvent.click(await screen.findByRole("button", { name: "Initialize repository" }));
    expect((await screen.findByRole("alert")).textContent).toBe("git init failed: Permission denied");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(sidebarNames()).toEqual(["/w/alpha", "/w/beta"]);
  });
});
