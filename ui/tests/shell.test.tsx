import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ConfirmDialog } from "../src/components/ConfirmDialog";
import { useAgents } from "../src/stores/agents";
import { agentInfo } from "./fakeNative";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { startBridge } from "../src/boot";
import { ClosingSplash } from "../src/components/ClosingSplash";
import { SettingsDialog } from "../src/components/SettingsDialog";
import { MenuBar } from "../src/components/MenuBar";
import { useUi } from "../src/stores/ui";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";

const PARSE_MESSAGE =
  "Couldn’t parse args: unclosed quote or trailing backslash. Check that every quote is balanced and that backslashes don’t escape end-of-input.";

// A native side answering the commands these tests use.
function nativeSide(t: MemoryTransport) {
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    switch (m.cmd) {
      case "validate_extra_args": {
        const input = String(m.args.input);
        const quotes = (input.match(/"/g) ?? []).length;
        tr.resolve(m.id, quotes % 2 === 1 ? PARSE_MESSAGE : null);
        break;
      }
      case "save_preferences":
      case "exit_app":
        tr.resolve(m.id, null);
        break;
      default:
        tr.fail(m.id, `Command ${m.cmd} not found`);
    }
  };
}

let t: MemoryTransport;
let stop: (() => void) | null = null;

beforeEach(() => {
  resetBridgeForTests();
  t = new MemoryTransport();
  nativeSide(t);
  setTransport(t);
  useUi.setState({ closing: false, settingsOpen: false });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
});
afterEach(() => {
  cleanup();
  stop?.();
  stop = null;
  resetBridgeForTests();
});

describe("closing", () => {
  it("the confirm-close event shows the splash and then exits the app", async () => {
    stop = startBridge();
    render(<ClosingSplash />);
    expect(screen.queryByTestId("closing-splash")).toBeNull();
    act(() => t.emit("confirm-close", null));
    expect(screen.getByTestId("closing-splash").textContent).toContain("Closing Vorn");
    await waitFor(() => expect(t.invokes("exit_app")).toHaveLength(1));
  });

  it("with running agents, quitting is asked first, names them, and Cancel keeps the program", async () => {
    stop = startBridge();
    useAgents
      .getState()
      .adopt([agentInfo("r1", { name: "Agent Otter" }) as never, agentInfo("r2", { name: "Agent Heron" }) as never], [], []);
    render(
      <>
        <ClosingSplash />
        <ConfirmDialog />
      </>,
    );
    act(() => t.emit("confirm-close", null));
    let q = await screen.findByRole("dialog", { name: "Quit with 2 running agents?" });
    expect(q.textContent).toContain("Agent Otter, Agent Heron are stopped");
    fireEvent.click(within(q).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(useUi.getState().closing).toBe(false);
    expect(t.invokes("exit_app")).toHaveLength(0);
    act(() => t.emit("confirm-close", null));
    q = await screen.findByRole("dialog", { name: "Quit with 2 running agents?" });
    fireEvent.click(within(q).getByRole("button", { name: "Quit" }));
    await waitFor(() => expect(t.invokes("exit_app")).toHaveLength(1));
    useAgents.setState({ agents: {}, order: [] });
  });

  it("counts only the programs still running: ended ones are not asked about", async () => {
    stop = startBridge();
    useAgents
      .getState()
      .adopt(
        [
          agentInfo("r1", { name: "Agent Otter" }) as never,
          agentInfo("r2", { name: "Agent Heron", state: { type: "Idle" } }) as never,
          agentInfo("r3", { name: "Agent Crane", state: { type: "Error", message: "exited" } }) as never,
        ],
        [],
        [],
      );
    render(
      <>
        <ClosingSplash />
        <ConfirmDialog />
      </>,
    );
    act(() => t.emit("confirm-close", null));
    const q = await screen.findByRole("dialog", { name: "Quit with 1 running agent?" });
    expect(q.textContent).toContain("Agent Otter is stopped");
    expect(q.textContent).not.toContain("Heron");
    fireEvent.click(within(q).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    // Once every program has ended, quitting asks nothing.
    act(() =>
      useAgents.setState((s) => ({
        agents: { ...s.agents, r1: { ...s.agents.r1, info: { ...s.agents.r1.info, state: { type: "Idle" } } } },
      })),
    );
    act(() => t.emit("confirm-close", null));
    await waitFor(() => expect(t.invokes("exit_app")).toHaveLength(1));
    expect(screen.queryByRole("dialog")).toBeNull();
    useAgents.setState({ agents: {}, order: [] });
  });

  it("a second close request while closing does not exit twice", async () => {
    stop = startBridge();
    render(<ClosingSplash />);
    act(() => {
      t.emit("confirm-close");
      t.emit("confirm-close");
    });
    await waitFor(() => expect(t.invokes("exit_app")).toHaveLength(1));
    expect(t.invokes("exit_app")).toHaveLength(1);
  });

  it("ready goes out only after the shell's listeners are installed", () => {
    // Answer ready the way the native side does: flush a held-back event at once.
    const inner = t.onSend!;
    t.onSend = (m, tr) => (m.kind === "ready" ? tr.emit("confirm-close") : inner(m, tr));
    stop = startBridge();
    expect(t.sent.filter((m) => m.kind === "ready")).toHaveLength(1);
    expect(useUi.getState().closing).toBe(true);
  });
});

describe("settings dialog", () => {
  it("checks extra arguments through the bridge and blocks saving while they are invalid", async () => {
    useUi.setState({ settingsOpen: true });
    render(<SettingsDialog />);
    const field = screen.getByLabelText("Codex extra arguments");
    fireEvent.change(field, { target: { value: '--model "o3' } });
    await screen.findByText(PARSE_MESSAGE);
    expect(t.invokes("validate_extra_args").at(-1)!.args).toEqual({ input: '--model "o3' });
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(field, { target: { value: '--model "o3"' } });
    await waitFor(() => expect(screen.queryByText(PARSE_MESSAGE)).toBeNull());
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await waitFor(() => expect(t.invokes("save_preferences")).toHaveLength(1));
    const saved = t.invokes("save_preferences")[0].args.preferences as ReturnType<typeof defaultPreferences>;
    expect(saved.agentExtraArgs).toEqual({ ClaudeCode: null, Codex: '--model "o3"', KimiCode: null });
    await waitFor(() => expect(useUi.getState().settingsOpen).toBe(false));
  });

  it("a late answer for older text does not overwrite the newest check", async () => {
    const answers: { id: number; input: string }[] = [];
    t.onSend = (m) => {
      if (m.kind === "invoke" && m.cmd === "validate_extra_args") answers.push({ id: m.id, input: String(m.args.input) });
    };
    useUi.setState({ settingsOpen: true });
    render(<SettingsDialog />);
    const field = screen.getByLabelText("Kimi extra arguments");
    fireEvent.change(field, { target: { value: '"' } });
    fireEvent.change(field, { target: { value: "ok" } });
    await act(async () => {
      t.resolve(answers[1].id, null);
      t.resolve(answers[0].id, PARSE_MESSAGE);
    });
    expect(screen.queryByText(PARSE_MESSAGE)).toBeNull();
  });
});

describe("menu bar", () => {
  const chosen: string[] = [];
  const menus = [
    {
      id: "file",
      label: "File",
      items: [
        { id: "a", label: "Alpha", run: () => chosen.push("a") },
        { id: "b", label: "Beta", disabled: true, run: () => chosen.push("b") },
        { id: "c", label: "Gamma", run: () => chosen.push("c") },
      ],
    },
    { id: "view", label: "View", items: [{ id: "v", label: "Zen", run: () => chosen.push("v") }] },
  ];

  it("moves with the arrows, skips disabled items, wraps, and Escape returns to the bar", () => {
    chosen.length = 0;
    render(<MenuBar menus={menus} />);
    const file = screen.getByRole("menuitem", { name: "File" });
    fireEvent.keyDown(file, { key: "ArrowDown" });
    const menu = screen.getByRole("menu", { name: "File" });
    expect(document.activeElement?.textContent).toBe("Alpha");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Gamma");
    fireEvent.keyDown(menu, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Alpha");
    fireEvent.keyDown(menu, { key: "End" });
    expect(document.activeElement?.textContent).toBe("Gamma");
    fireEvent.keyDown(menu, { key: "Home" });
    expect(document.activeElement?.textContent).toBe("Alpha");
    fireEvent.keyDown(menu, { key: "ArrowRight" });
    expect(screen.getByRole("menu", { name: "View" })).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("menu", { name: "View" }), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("menuitem", { name: "View" }));
  });

  it("hovering another title switches the open menu, and Enter runs the item", () => {
    chosen.length = 0;
    render(<MenuBar menus={menus} />);
    fireEvent.click(screen.getByRole("menuitem", { name: "File" }));
    fireEvent.mouseEnter(screen.getByRole("menuitem", { name: "View" }));
    const view = screen.getByRole("menu", { name: "View" });
    expect(screen.queryByRole("menu", { name: "File" })).toBeNull();
    fireEvent.keyDown(view, { key: "Enter" });
    expect(chosen).toEqual(["v"]);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
