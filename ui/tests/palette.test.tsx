import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { useAgents, type AgentEntry } from "../src/stores/agents";
import { useSelectedWorkspace } from "../src/stores/selectedWorkspace";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { useLayout } from "../src/stores/layout";
import { useUi } from "../src/stores/ui";
import { registerCoreCommands } from "../src/coreCommands";
import { registerAgentCommands } from "../src/agentCommands";
import { registerWorkbenchCommands } from "../src/components/WorkbenchNotices";
import { allCommands, filterCommands } from "../src/palette";
import { useAgentKinds } from "../src/stores/agentKinds";
import { actionMenuItems } from "../src/workbenchActions";
import { CommandPalette } from "../src/components/CommandPalette";
import { TitleBar } from "../src/components/TitleBar";
import { useGlobalShortcuts } from "../src/App";
import { agentInfo, fakeNative } from "./fakeNative";

const offs: (() => void)[] = [];
const opened: { id: string; component: string }[] = [];

beforeEach(() => {
  resetBridgeForTests();
  fakeNative({ set_selected_agent: () => null });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  const lynx = { info: agentInfo("a1", { workspace_path: "/w/repo", name: "Agent Lynx" }), live: true } as unknown as AgentEntry;
  useAgents.setState({ workspaces: ["/w/repo"], order: ["a1"], agents: { a1: lynx }, selectedId: "a1", pending: {}, failures: [] });
  useSelectedWorkspace.setState({ path: "/w/repo" });
  useUi.setState({ paletteOpen: false, paletteQuery: "" });
  opened.length = 0;
  useLayout.setState({ host: { serialize: () => null, restore: () => {}, focusGroup: () => {}, openPanel: (p) => opened.push(p) } });
  offs.push(registerCoreCommands(), registerAgentCommands(), registerWorkbenchCommands());
});
afterEach(() => {
  cleanup();
  offs.splice(0).forEach((off) => off());
  useLayout.setState({ host: null });
  resetBridgeForTests();
});

describe("palette matching", () => {
  it("marks a kind whose program is missing in the menu and the palette alike", async () => {
    useAgentKinds.setState({ installed: ["ClaudeCode"] });
    const file = actionMenuItems("file");
    expect(file.filter((i) => i.id.startsWith("agent.new-in.")).map((i) => [i.label, !!i.disabled])).toEqual([
      ["New Codex agent in repo (not installed)", true],
      ["New Kimi agent in repo (not installed)", true],
    ]);
    expect(
      allCommands()
        .filter((c) => c.id.startsWith("agent.new."))
        .map((c) => c.title),
    ).toEqual(["New agent: Claude Code", "New agent: Codex (not installed)", "New agent: Kimi (not installed)"]);
    useAgentKinds.setState({ installed: null });
  });

  it("lists each action once", () => {
    const shown = allCommands().map((c) => `${c.group ?? ""}: ${c.title}`.toLowerCase());
    expect(shown.filter((t, i) => shown.indexOf(t) !== i)).toEqual([]);
    // One way to start a Codex agent, one way to open the settings.
    expect(
      filterCommands(allCommands(), "codex")
        .filter((c) => /codex/i.test(c.title))
        .map((c) => c.title),
    ).toEqual(["New agent: Codex"]);
    expect(filterCommands(allCommands(), "keyboard shortcuts").map((c) => c.title)).toEqual(["Settings"]);
    const ids = allCommands().map((c) => c.id);
    expect(ids.filter((t, i) => ids.indexOf(t) !== i)).toEqual([]);
  });

  // Every command the workbench registers, with an agent and a workspace selected.
  it.each([
    ["merge", "Merge…"],
    ["merge all", "Merge all committed"],
    ["mac", "Merge all committed"],
    ["commit", "Commit…"],
    ["todo", "TODOs of repo"],
    ["history", "History, pull and push of repo"],
    ["files", "Files of repo"],
    ["pr", "Pull requests and issues of repo"],
    ["push", "Push repo"],
    ["kimi", "New agent: Kimi"],
    ["chg", "Changes of Agent Lynx"],
    ["zen", "Zen mode"],
    ["light", "Vorn Light"],
    ["quit", "Quit Vorn"],
    ["MERGE", "Merge…"],
    // The text the palette shows, group and all, finds the entry.
    ["Theme: Vorn Light", "Vorn Light"],
    ["Agents: New agent", "New agent"],
    ["Git: Merge all committed", "Merge all committed"],
    // The entry whose text is typed, or begins with it, before scattered matches.
    ["Git: Pull", "Pull repo"],
    ["Git: Push", "Push repo"],
    ["pull", "Pull repo"],
    ["Git: Create pull", "Create pull request…"],
  ])("%j puts %j first", (query, top) => {
    expect(filterCommands(allCommands(), query)[0]?.title).toBe(top);
  });

  it.each([
    // Letters scattered over unrelated words are not a match.
    ["merge", "New agent: Kimi"],
    ["todo", "Turn automatic update checks off"],
  ])("%j does not list %j", (query, title) => {
    expect(allCommands().some((c) => c.title === title)).toBe(true);
    expect(filterCommands(allCommands(), query).map((c) => c.title)).not.toContain(title);
  });
});

function Shell() {
  useGlobalShortcuts();
  return (
    <>
      <TitleBar />
      <CommandPalette />
    </>
  );
}

describe("a click beside the palette", () => {
  const cover = () => screen.getByRole("dialog", { name: "Command palette" }).parentElement!;

  it("keeps what the user typed, with the keyboard in the field", () => {
    render(<CommandPalette />);
    act(() => useUi.getState().openPalette());
    const input = screen.getByRole("combobox", { name: "Command" }) as HTMLInputElement;
    fireEvent.change(input, { target: { value: "merge all" } });
    expect(fireEvent.mouseDown(cover())).toBe(false);
    expect(useUi.getState().paletteOpen).toBe(true);
    expect((screen.getByRole("combobox", { name: "Command" }) as HTMLInputElement).value).toBe("merge all");
    expect(document.activeElement).toBe(input);
    // Escape is the way out.
    fireEvent.keyDown(input, { key: "Escape" });
    expect(useUi.getState().paletteOpen).toBe(false);
  });

  it.each([
    ["nothing typed", "", null],
    ["only the text it opened with", "agent", null],
    ["text typed and then erased", "", "x"],
  ])("closes it with %s", (_n, opening, typed) => {
    render(<CommandPalette />);
    act(() => useUi.getState().openPalette(opening));
    const input = screen.getByRole("combobox", { name: "Command" });
    if (typed) {
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.change(input, { target: { value: "" } });
    }
    fireEvent.mouseDown(cover());
    expect(useUi.getState().paletteOpen).toBe(false);
  });
});

describe("reaching actions", () => {
  it("Ctrl+Shift+P opens the palette, and choosing TODOs opens the workspace's TODO panel", async () => {
    render(<Shell />);
    act(() => void fireEvent.keyDown(window, { key: "P", code: "KeyP", ctrlKey: true, shiftKey: true }));
    const input = screen.getByRole("combobox", { name: "Command" });
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "todo" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(opened.map((p) => p.id)).toEqual(["todos-/w/repo"]);
    await waitFor(() => expect(screen.queryByRole("dialog", { name: "Command palette" })).toBeNull());
  });

  it.each([
    ["Agent", "Merge all committed", null],
    ["Agent", "Commit…", "source-control-a1"],
    ["Workspace", "History, pull and push of repo", "history-/w/repo"],
    ["Workspace", "Pull requests and issues of repo", "forge-/w/repo"],
    ["View", "Files panel", "files-/w/repo"],
    ["View", "Agents panel", "agents"],
    ["File", "New Kimi agent in repo", null],
  ])("the %s menu offers %j", (menu, item, panel) => {
    render(<Shell />);
    fireEvent.click(screen.getByRole("menuitem", { name: menu }));
    const list = screen.getByRole("menu", { name: menu });
    const entry = within(list).getByRole("menuitem", { name: new RegExp(`^${item.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`) });
    expect(entry.hasAttribute("disabled") || entry.getAttribute("aria-disabled") === "true").toBe(false);
    if (panel) {
      fireEvent.click(entry);
      expect(opened.map((p) => p.id)).toContain(panel);
    }
  });

  it("menus show shortcuts, and agent actions are greyed with no agent selected", () => {
    act(() => useAgents.setState({ selectedId: null }));
    render(<Shell />);
    fireEvent.click(screen.getByRole("menuitem", { name: "View" }));
    expect(within(screen.getByRole("menu", { name: "View" })).getByRole("menuitem", { name: /^Command palette/ }).textContent).toContain(
      "Ctrl+Shift+P",
    );
    fireEvent.click(screen.getByRole("menuitem", { name: "Agent" }));
    const commit = within(screen.getByRole("menu", { name: "Agent" })).getByRole("menuitem", { name: /^Commit…/ });
    expect(commit.hasAttribute("disabled") || commit.getAttribute("aria-disabled") === "true").toBe(true);
    fireEvent.click(screen.getByRole("menuitem", { name: "Agent" }));

    // Selected after the title bar was drawn: the menu shows it when it opens next.
    act(() => useAgents.setState({ selectedId: "a1" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Agent" }));
    fireEvent.click(within(screen.getByRole("menu", { name: "Agent" })).getByRole("menuitem", { name: /^Changes of Agent Lynx/ }));
    expect(opened.map((p) => p.id)).toEqual(["source-control-a1"]);
  });
});
