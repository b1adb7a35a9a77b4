import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { MemoryTransport } from "../src/bridge";
import { resetBridgeForTests } from "../src/bridge";
import { useAgents, type AgentEntry } from "../src/stores/agents";
import { useSelectedWorkspace } from "../src/stores/selectedWorkspace";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { useLayout } from "../src/stores/layout";
import { useUi } from "../src/stores/ui";
import { useConfirm } from "../src/stores/confirm";
import { useForge } from "../src/stores/forge";
import { useGitActions } from "../src/stores/gitActions";
import { registerCoreCommands } from "../src/coreCommands";
import { allCommands } from "../src/palette";
import { TitleBar } from "../src/components/TitleBar";
import { ContextMenuHost, installContextMenuGuard, useContextMenu } from "../src/components/ContextMenu";
import { Sidebar } from "../src/components/Sidebar";
import { mnemonics } from "../src/components/MenuBar";
import { registerTerminalMenu } from "../src/terminal/contextMenu";
import { agentInfo, fakeNative, settle } from "./fakeNative";

const offs: (() => void)[] = [];
const opened: string[] = [];
let native: MemoryTransport;

function setAgent(over: Record<string, unknown>, entry: Partial<AgentEntry> = {}) {
  const e = {
    info: agentInfo("a1", { workspace_path: "/w/repo", name: "Agent Lynx", ...over }),
    live: true,
    ...entry,
  } as unknown as AgentEntry;
  useAgents.setState({ workspaces: ["/w/repo"], order: ["a1"], agents: { a1: e }, selectedId: "a1", pending: {}, failures: [] });
}

beforeEach(() => {
  resetBridgeForTests();
  native = fakeNative({
    set_selected_agent: () => null,
    undo_last_commit: () => null,
    undo_last_merge: () => null,
    abort_merge: () => null,
    push_branch: (a) => ({ success: true, branch: a.branch, remote: "origin", error: null }),
    stop_agent: () => null,
    get_history: () => ({ commits: [] }),
    "plugin:window|is_maximized": () => false,
  });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  setAgent({});
  useSelectedWorkspace.setState({ path: "/w/repo" });
  useUi.setState({ paletteOpen: false, paletteQuery: "" });
  useGitActions.setState({ agents: {}, workspaces: {} });
  useConfirm.setState({ question: null, resolve: null });
  useForge.setState({ draft: null, agentPrs: {} });
  useContextMenu.setState({ open: false, items: [], returnTo: null });
  opened.length = 0;
  useLayout.setState({ host: { serialize: () => null, restore: () => {}, focusGroup: () => {}, openPanel: (p) => opened.push(p.id) } });
  offs.push(registerCoreCommands(), installContextMenuGuard());
});
afterEach(() => {
  cleanup();
  offs.splice(0).forEach((off) => off());
  useLayout.setState({ host: null });
  resetBridgeForTests();
});

function menuEntry(menu: string, title: string): HTMLElement {
  fireEvent.click(screen.getByRole("menuitem", { name: menu }));
  return within(screen.getByRole("menu", { name: menu })).getByRole("menuitem", { name: title });
}

const isDisabled = (el: HTMLElement) => el.hasAttribute("disabled") || el.getAttribute("aria-disabled") === "true";
const inPalette = (title: string) => allCommands().some((c) => c.title === title);

async function answerConfirm(label: string) {
  await waitFor(() => expect(useConfirm.getState().question?.confirmLabel).toBe(label));
  act(() => useConfirm.getState().answer(true));
  await settle();
}

type Case = {
  menu: string;
  title: string;
  // The state in which the action applies, and one in which it does not.
  able(): void;
  unable(): void;
  // What choosing it did.
  check(): Promise<void>;
};

const cases: [string, Case][] = [
  [
    "Undo commit",
    {
      menu: "Agent",
      title: "Undo commit",
      able: () => setAgent({ git_status: "Committed" }),
      unable: () => setAgent({ git_status: "None" }),
      check: async () => {
        await waitFor(() => expect(native.invokes("undo_last_commit").map((c) => c.args.agentId)).toEqual(["a1"]));
        expect(opened).toContain("source-control-a1");
      },
    },
  ],
  [
    "Undo merge",
    {
      menu: "Agent",
      title: "Undo merge",
      able: () => setAgent({ git_status: "Merged", pre_merge_hash: "abc" }),
      unable: () => setAgent({ git_status: "Committed" }),
      check: async () => {
        // Asked first, as from its button.
        expect(native.invokes("undo_last_merge")).toHaveLength(0);
        await answerConfirm("Undo merge");
        await waitFor(() => expect(native.invokes("undo_last_merge")).toHaveLength(1));
      },
    },
  ],
  [
    "Abort merge",
    {
      menu: "Agent",
      title: "Abort merge",
      able: () => setAgent({ git_status: "Conflicted" }),
      unable: () => setAgent({ git_status: "Merged" }),
      check: async () => {
        await waitFor(() => expect(native.invokes("abort_merge").map((c) => c.args.agentId)).toEqual(["a1"]));
      },
    },
  ],
  [
    "Push of the agent's branch",
    {
      menu: "Agent",
      title: "Push vorn/a1",
      able: () => setAgent({}),
      unable: () => setAgent({ workspace_path: null, worktree_path: "/tmp/vorn-free-a1" }),
      check: async () => {
        await waitFor(() =>
          expect(native.invokes("push_branch").map((c) => c.args)).toEqual([{ workspacePath: "/w/repo", branch: "vorn/a1", remote: null }]),
        );
        expect(opened).toContain("source-control-a1");
      },
    },
  ],
  [
    "Create pull request",
    {
      menu: "Agent",
      title: "Create pull request…",
      able: () => setAgent({ git_status: "Committed" }),
      unable: () => setAgent({ worktree_branch: null }),
      check: async () => {
        expect(useForge.getState().draft?.target).toEqual({ kind: "agent", agentId: "a1" });
      },
    },
  ],
  [
    "Stop all",
    {
      menu: "Workspace",
      title: "Stop all agents of repo",
      able: () => setAgent({}, { live: true }),
      unable: () => setAgent({}, { live: false }),
      check: async () => {
        await answerConfirm("Stop all");
        await waitFor(() => expect(native.invokes("stop_agent").map((c) => c.args.agentId)).toEqual(["a1"]));
      },
    },
  ],
  [
    "Restart all",
    {
      menu: "Workspace",
      title: "Restart all agents of repo",
      able: () => {
        setAgent({}, { live: false });
        useAgents.setState({ restartWorkspace: async (ws) => void opened.push(`restarted ${ws}`) });
      },
      unable: () => setAgent({}, { live: true }),
      check: async () => {
        // Asked first, as stopping all is.
        expect(opened).not.toContain("restarted /w/repo");
        await answerConfirm("Restart all");
        await waitFor(() => expect(opened).toContain("restarted /w/repo"));
      },
    },
  ],
  [
    "Remove from sidebar",
    {
      menu: "Workspace",
      title: "Remove repo from sidebar",
      able: () => useAgents.setState({ workspaces: ["/w/repo"], order: [], agents: {}, selectedId: null }),
      unable: () => setAgent({}),
      check: async () => {
        expect(useAgents.getState().workspaces).toEqual([]);
      },
    },
  ],
];

describe("actions once only on buttons", () => {
  it.each(cases)("%s is greyed in the menu and missing from the palette where it does not apply", (_name, c) => {
    c.unable();
    render(<TitleBar />);
    expect(isDisabled(menuEntry(c.menu, c.title))).toBe(true);
    expect(inPalette(c.title)).toBe(false);
  });

  it.each(cases)("%s runs from the menu bar on the selection", async (_name, c) => {
    c.able();
    render(
      <>
        <TitleBar />
      </>,
    );
    const entry = menuEntry(c.menu, c.title);
    expect(isDisabled(entry)).toBe(false);
    fireEvent.click(entry);
    await c.check();
  });

  it.each(cases)("%s runs from the palette", async (_name, c) => {
    c.able();
    const cmd = allCommands().find((x) => x.title === c.title);
    expect(cmd, `no palette entry ${c.title}`).toBeTruthy();
    await act(async () => void (await cmd!.run()));
    await c.check();
  });

  it("offers Push to pull request instead once the agent has one", () => {
    setAgent({ git_status: "PrCreated", pr_url: "https://example.com/o/r/pull/3" });
    expect(inPalette("Push to pull request")).toBe(true);
    expect(inPalette("Create pull request…")).toBe(false);
  });
});

describe("the menu bar from the keyboard", () => {
  function Shell() {
    return (
      <>
        <TitleBar />
        <textarea aria-label="Terminal input" />
      </>
    );
  }
  const bar = () => screen.getByRole("menubar");

  it("underlines a distinct letter of each menu", () => {
    expect(mnemonics([{ label: "File" }, { label: "Agent" }, { label: "Archive" }, { label: "Fa" }])).toEqual([0, 0, 1, null]);
    render(<Shell />);
    const file = screen.getByRole("menuitem", { name: "File" });
    expect(file.querySelector("u")?.textContent).toBe("F");
    expect(file.getAttribute("aria-keyshortcuts")).toBe("Alt+F");
  });

  it.each([
    ["F10", () => fireEvent.keyDown(document.activeElement!, { key: "F10", code: "F10" })],
    [
      "Alt alone",
      () => {
        fireEvent.keyDown(document.activeElement!, { key: "Alt", code: "AltLeft", altKey: true });
        fireEvent.keyUp(document.activeElement!, { key: "Alt", code: "AltLeft" });
      },
    ],
  ])("%s moves the keyboard to the bar, arrows move along it, and Escape or the same key goes back", (_n, press) => {
    render(<Shell />);
    const field = screen.getByLabelText("Terminal input");
    field.focus();
    act(press);
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "File" }));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "Agent" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(field);

    act(press);
    expect(bar().contains(document.activeElement)).toBe(true);
    act(press);
    expect(document.activeElement).toBe(field);
  });

  it("Alt with another key is that chord, not a move to the bar", () => {
    render(<Shell />);
    const field = screen.getByLabelText("Terminal input");
    field.focus();
    fireEvent.keyDown(field, { key: "Alt", code: "AltLeft", altKey: true });
    // Alt+B is no menu's letter: the terminal gets it.
    expect(fireEvent.keyDown(field, { key: "b", code: "KeyB", altKey: true })).toBe(true);
    fireEvent.keyUp(field, { key: "Alt", code: "AltLeft" });
    expect(document.activeElement).toBe(field);
  });

  it("Alt+letter opens that menu, arrows move in it, Escape goes back to where the user was", () => {
    render(<Shell />);
    const field = screen.getByLabelText("Terminal input");
    field.focus();
    // Taken before the terminal sees it.
    expect(fireEvent.keyDown(field, { key: "w", code: "KeyW", altKey: true })).toBe(false);
    const menu = screen.getByRole("menu", { name: "Workspace" });
    expect(menu.contains(document.activeElement)).toBe(true);
    const first = document.activeElement;
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement).not.toBe(first);
    expect(menu.contains(document.activeElement)).toBe(true);
    // Alt+V moves to the View menu.
    fireEvent.keyDown(document.activeElement!, { key: "v", code: "KeyV", altKey: true });
    expect(screen.getByRole("menu", { name: "View" }).contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(field);
  });

  it("a menu whose every entry is greyed still takes the keyboard, so Escape comes back", () => {
    useAgents.setState({ workspaces: [], order: [], agents: {}, selectedId: null });
    useSelectedWorkspace.setState({ path: null });
    render(<Shell />);
    const field = screen.getByLabelText("Terminal input");
    field.focus();
    fireEvent.keyDown(field, { key: "w", code: "KeyW", altKey: true });
    const menu = screen.getByRole("menu", { name: "Workspace" });
    expect(within(menu).getAllByRole("menuitem").every(isDisabled)).toBe(true);
    expect(document.activeElement).toBe(menu);
    fireEvent.keyDown(menu, { key: "ArrowRight" });
    expect(screen.getByRole("menu", { name: "View" }).contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(document.activeElement).toBe(field);
  });

  it("a chosen entry gets the keyboard back to where it was before it runs", () => {
    render(<Shell />);
    const field = screen.getByLabelText("Terminal input");
    field.focus();
    fireEvent.keyDown(field, { key: "v", code: "KeyV", altKey: true });
    let focusWhenRun: Element | null = null;
    useLayout.setState({ zen: false, toggleZen: () => void (focusWhenRun = document.activeElement) });
    fireEvent.click(within(screen.getByRole("menu", { name: "View" })).getByRole("menuitem", { name: /^Zen mode/ }));
    expect(focusWhenRun).toBe(field);
    expect(document.activeElement).toBe(field);
  });

  it("End and Enter skip a greyed entry and never run another one; restarting all asks first", async () => {
    // The program has ended (restart all applies); the workspace still has an agent (removing it does not).
    setAgent({ state: { type: "Idle" } });
    render(<Shell />);
    const field = screen.getByLabelText("Terminal input");
    field.focus();
    fireEvent.keyDown(field, { key: "w", code: "KeyW", altKey: true });
    const menu = screen.getByRole("menu", { name: "Workspace" });
    const entries = within(menu).getAllByRole("menuitem");
    expect(isDisabled(entries[entries.length - 1])).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    expect(document.activeElement?.textContent).toBe("Restart all agents of repo");
    // Arrows never land on the greyed entry either.
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(isDisabled(document.activeElement as HTMLElement)).toBe(false);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowUp" });
    fireEvent.keyDown(document.activeElement!, { key: "Enter" });
    await waitFor(() => expect(useConfirm.getState().question?.title).toBe("Restart 1 agent?"));
    expect(useConfirm.getState().question?.confirmLabel).toBe("Restart all");
    act(() => useConfirm.getState().answer(false));
    await settle();
    expect(native.invokes("spawn_agent")).toHaveLength(0);

    // Enter with the keyboard on no entry (the menu itself) runs nothing.
    fireEvent.keyDown(field, { key: "w", code: "KeyW", altKey: true });
    const again = screen.getByRole("menu", { name: "Workspace" });
    again.focus();
    fireEvent.keyDown(again, { key: "Enter" });
    await settle();
    expect(useConfirm.getState().question).toBeNull();
    expect(native.invokes("spawn_agent")).toHaveLength(0);
  });

  it("stays out of reach behind a modal dialog", () => {
    render(
      <>
        <Shell />
        <div role="dialog" aria-modal="true">
          <input aria-label="Message" />
        </div>
      </>,
    );
    const input = screen.getByLabelText("Message");
    input.focus();
    fireEvent.keyDown(input, { key: "F10" });
    fireEvent.keyDown(input, { key: "f", code: "KeyF", altKey: true });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(input);
  });
});

describe("the focused item's menu by Shift+F10 and the Menu key", () => {
  // The sidebar beside the menu host, as the workbench shows them.
  const renderSidebar = () =>
    render(
      <>
        <Sidebar />
        <ContextMenuHost />
      </>,
    );
  // Gives `el` the keyboard and presses `chord` there; answers whether the page may still act on it.
  const pressOn = (el: HTMLElement, chord: object = { key: "F10", shiftKey: true }) => {
    el.focus();
    return fireEvent.keyDown(el, chord);
  };

  it.each([
    ["Shift+F10", { key: "F10", shiftKey: true }],
    ["the Menu key", { key: "ContextMenu" }],
  ])("%s on an agent row opens its menu, and Escape gives the row the keyboard back", (_n, chord) => {
    renderSidebar();
    const row = screen.getByTestId("agent-row");
    expect(pressOn(row, chord)).toBe(false);
    const menu = screen.getByRole("menu", { name: "Context menu" });
    expect(
      within(menu)
        .getAllByRole("menuitem")
        .map((m) => m.textContent),
    ).toEqual(["Changes and git actions", "Files", "Restart", "Stop", "Remove"]);
    expect(menu.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu", { name: "Context menu" })).toBeNull();
    expect(document.activeElement).toBe(row);
  });

  it("a click beside the menu closes it and the keyboard stays where it was", () => {
    renderSidebar();
    const row = screen.getByTestId("agent-row");
    pressOn(row);
    const cover = screen.getByRole("menu", { name: "Context menu" }).closest("[data-context-menu]")!;
    expect(fireEvent.mouseDown(cover)).toBe(false);
    expect(screen.queryByRole("menu", { name: "Context menu" })).toBeNull();
    expect(document.activeElement).toBe(row);
  });

  it("on a workspace header opens the workspace's menu with its bulk actions", () => {
    renderSidebar();
    const header = screen.getByTitle("/w/repo");
    pressOn(header);
    const labels = within(screen.getByRole("menu", { name: "Context menu" }))
      .getAllByRole("menuitem")
      .map((m) => m.textContent);
    expect(labels).toEqual(expect.arrayContaining(["Stop all agents", "Restart all agents", "Remove from sidebar"]));
  });

  it("on a terminal opens the terminal's own menu, whose choice leaves the keyboard with it", () => {
    const host = document.createElement("div");
    const input = document.createElement("textarea");
    host.appendChild(input);
    document.body.appendChild(host);
    let focused = 0;
    const term = { hasSelection: () => false, getSelection: () => "", focus: () => void focused++, selectAll: () => void (focused += 10) };
    offs.push(
      registerTerminalMenu(host, term as never, () => ({ readOnly: false }) as never),
      () => host.remove(),
    );
    render(<ContextMenuHost />);
    expect(pressOn(input)).toBe(false);
    const menu = screen.getByRole("menu", { name: "Context menu" });
    expect(
      within(menu)
        .getAllByRole("menuitem")
        .map((m) => m.textContent),
    ).toEqual(["Copy", "Paste", "Select All"]);
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Select All" }));
    expect(focused).toBe(11);
    expect(document.activeElement).toBe(input);
  });

  it.each([
    ["Escape", (el: Element) => void fireEvent.keyDown(el, { key: "Escape" })],
    ["a click beside it", (el: Element) => void fireEvent.mouseDown(el.closest("[data-context-menu]")!)],
  ])("a right click on a terminal, then %s: the keyboard is that terminal's, also when another control had it", (_n, close) => {
    const host = document.createElement("div");
    const input = document.createElement("textarea");
    host.appendChild(input);
    const other = document.createElement("input");
    document.body.append(host, other);
    const term = { hasSelection: () => false, getSelection: () => "", focus: () => input.focus(), selectAll: () => {}, textarea: input };
    offs.push(
      registerTerminalMenu(host, term as never, () => ({ readOnly: false }) as never),
      () => host.remove(),
      () => other.remove(),
    );
    render(<ContextMenuHost />);
    other.focus();
    fireEvent.contextMenu(input, { clientX: 20, clientY: 20 });
    const menu = screen.getByRole("menu", { name: "Context menu" });
    expect(menu.contains(document.activeElement)).toBe(true);
    close(document.activeElement!);
    expect(screen.queryByRole("menu", { name: "Context menu" })).toBeNull();
    expect(document.activeElement).toBe(input);
  });

  it("with nothing focused opens nothing", () => {
    render(<ContextMenuHost />);
    (document.activeElement as HTMLElement | null)?.blur();
    expect(fireEvent.keyDown(document.body, { key: "F10", shiftKey: true })).toBe(true);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
