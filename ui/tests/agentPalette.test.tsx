import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { CommandPalette } from "../src/components/CommandPalette";
import { registerAgentCommands } from "../src/agentCommands";
import { runShortcutAction } from "../src/actions";
import { useAgents } from "../src/stores/agents";
import { usePreferences } from "../src/stores/preferences";
import { useUi } from "../src/stores/ui";
import { defaultPreferences } from "../src/api/preferences";
import { agentInfo, fakeNative } from "./fakeNative";

const spawned = (a: Record<string, unknown>) => agentInfo(a.agentId as string, { agent_type: a.agentType, workspace_path: a.workspace });

let off: (() => void) | null = null;
beforeEach(() => {
  resetBridgeForTests();
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  useUi.setState({ paletteOpen: false, paletteQuery: "" });
  off = registerAgentCommands();
});
afterEach(() => {
  cleanup();
  off?.();
  resetBridgeForTests();
});

// Throws until the option is shown, so waitFor(() => option(...)) really waits for it.
function option(name: RegExp | string) {
  const found = screen
    .getAllByRole("option")
    .find((o) => (typeof name === "string" ? o.textContent === name || o.textContent?.endsWith(name) : name.test(o.textContent ?? "")));
  if (!found) throw new Error(`no option ${String(name)}`);
  return found;
}

describe("starting agents from the palette", () => {
  it("asks for the kind first, then the workspace", async () => {
    const t = fakeNative({
      reserve_agent_name: () => ({ animal: "otter", display_name: "Agent Otter" }),
      spawn_agent: spawned,
      set_selected_agent: () => null,
    });
    useAgents.getState().addWorkspace("/home/me/repo");
    render(<CommandPalette />);
    act(() => useUi.getState().openPalette());
    fireEvent.click(option("New agent: Codex"));
    await waitFor(() => expect(screen.getByRole("combobox").getAttribute("placeholder")).toBe("Workspace for the agent"));
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["repo", "No repository (free agent)", "Open folder…"]);
    fireEvent.click(option("repo"));
    await waitFor(() => expect(t.invokes("spawn_agent")).toHaveLength(1));
    expect(t.invokes("spawn_agent")[0].args).toMatchObject({ agentType: "Codex", workspace: "/home/me/repo", name: "Agent Otter" });
    await waitFor(() => expect(useAgents.getState().selectedId).toBe(t.invokes("spawn_agent")[0].args.agentId));
  });

  it("Escape goes back from the workspace step to the kinds", async () => {
    fakeNative({});
    render(<CommandPalette />);
    act(() => useUi.getState().openPalette());
    fireEvent.click(option("New agent: Kimi"));
    await waitFor(() => expect(screen.getByRole("combobox").getAttribute("placeholder")).toBe("Workspace for the agent"));
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Escape" });
    expect(screen.getByRole("combobox").getAttribute("placeholder")).toBe("Type a command");
    expect(useUi.getState().paletteOpen).toBe(true);
  });

  it("defines a chain: the agent to wait for, the kind, the workspace and the instruction", async () => {
    const t = fakeNative({ define_chain: () => "chain-1" });
    useAgents.getState().adopt([agentInfo("a1", { name: "Agent Otter" }) as never], [], []);
    render(<CommandPalette />);
    act(() => useUi.getState().openPalette());
    fireEvent.click(option("Chain an agent after…"));
    await waitFor(() => option("Agent Otter"));
    fireEvent.click(option("Agent Otter"));
    await waitFor(() => option("Kimi"));
    fireEvent.click(option("Kimi"));
    await waitFor(() => option("repo"));
    fireEvent.click(option("repo"));
    const input = screen.getByRole("combobox");
    expect(input.getAttribute("placeholder")).toBe("Instruction for the next agent");
    fireEvent.change(input, { target: { value: "write the tests" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(t.invokes("define_chain")).toHaveLength(1));
    expect(t.invokes("define_chain")[0].args).toEqual({
      predecessorId: "a1",
      successorWorkspace: "/repo",
      successorInstruction: "write the tests",
      successorName: "Kimi after Agent Otter",
      successorAgentType: "KimiCode",
    });
    await waitFor(() => expect(useUi.getState().paletteOpen).toBe(false));
  });

  it("a refused chain shows the native text and keeps the palette open", async () => {
    fakeNative({
      define_chain: () => {
        throw "Invalid chain configuration: Successor workspace does not exist: /repo";
      },
    });
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    render(<CommandPalette />);
    act(() => useUi.getState().openPalette());
    fireEvent.click(option("Chain an agent after…"));
    await waitFor(() => option("Agent a1"));
    fireEvent.click(option("Agent a1"));
    await waitFor(() => option("Claude Code"));
    fireEvent.click(option("Claude Code"));
    await waitFor(() => option("repo"));
    fireEvent.click(option("repo"));
    fireEvent.keyDown(screen.getByRole("combobox"), { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Successor workspace does not exist"));
    expect(useUi.getState().paletteOpen).toBe(true);
  });
});

describe("Ctrl+N", () => {
  it("starts an agent of the default kind in the selected agent's workspace", async () => {
    const t = fakeNative({
      reserve_agent_name: () => ({ animal: "yak", display_name: "Agent Yak" }),
      spawn_agent: spawned,
      set_selected_agent: () => null,
    });
    const prefs = defaultPreferences();
    prefs.agentDefaults.agentType = "KimiCode";
    usePreferences.setState({ prefs });
    useAgents.getState().adopt([agentInfo("a1", { workspace_path: "/w2" }) as never], [], ["/w1", "/w2"]);
    useAgents.getState().select("a1");
    runShortcutAction("newAgent");
    await waitFor(() => expect(t.invokes("spawn_agent")).toHaveLength(1));
    expect(t.invokes("spawn_agent")[0].args).toMatchObject({ workspace: "/w2", agentType: "KimiCode" });
    // Ready for input: the new agent is the selected one.
    await waitFor(() => expect(useAgents.getState().selectedId).toBe(t.invokes("spawn_agent")[0].args.agentId));
  });

  it("without any workspace it opens the palette at the kinds", () => {
    const t = fakeNative({});
    runShortcutAction("newAgent");
    expect(useUi.getState()).toMatchObject({ paletteOpen: true, paletteQuery: "New agent" });
    expect(t.invokes("spawn_agent")).toEqual([]);
  });
});
