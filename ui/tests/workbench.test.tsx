import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { focusContent, Workbench } from "../src/components/Workbench";
import { useLayout } from "../src/stores/layout";
import { useShells } from "../src/stores/shells";
import { useAgents } from "../src/stores/agents";
import { agentInfo } from "./fakeNative";
import "../src/panels";
import { fakeNative } from "./fakeNative";

vi.mock("../src/components/TerminalView", () => ({
  TerminalView: ({ source }: { source: { key: string } }) => <div data-testid="terminal" data-key={source.key} />,
}));

beforeEach(() => {
  resetBridgeForTests();
  useLayout.setState({ layouts: { presets: {}, activePreset: "default" }, loaded: true, host: null });
  useShells.setState({ shells: { s1: { id: "s1", cwd: null, exited: false }, s2: { id: "s2", cwd: null, exited: false } }, error: null });
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

describe("shell panels", () => {
  it("open side by side, and only a closed one ends its shell", async () => {
    const t = fakeNative({ kill_shell: () => null });
    render(<Workbench />);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    const host = useLayout.getState().host!;
    act(() => {
      host.openPanel!({ id: "shell-s1", component: "shell", title: "Shell", params: { shellId: "s1" } });
      host.openPanel!({ id: "shell-s2", component: "shell", title: "Shell", params: { shellId: "s2" } });
    });
    await waitFor(() =>
      expect(
        screen
          .getAllByTestId("terminal")
          .map((e) => e.dataset.key)
          .sort(),
      ).toEqual(["shell:s1", "shell:s2"]),
    );
    const state = host.serialize() as { grid: unknown; panels: Record<string, unknown> };
    expect(Object.keys(state.panels).sort()).toEqual(["agents", "shell-s1", "shell-s2"]);
    // Loading a layout that holds both again removes and re-adds them: nothing ends.
    act(() => host.restore(state));
    await new Promise((r) => setTimeout(r, 10));
    expect(t.invokes("kill_shell")).toEqual([]);
    // The user closes the second shell's tab.
    const tab = [...document.querySelectorAll(".dv-tab")].filter((el) => el.textContent?.includes("Shell"))[1];
    const close = tab.querySelector(".dv-default-tab-action") as HTMLElement;
    act(() => {
      close.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true }));
      close.click();
    });
    await waitFor(() => expect(t.invokes("kill_shell").map((m) => m.args)).toEqual([{ shellId: "s2" }]));
    expect(Object.keys(useShells.getState().shells)).toEqual(["s1"]);
  });
});

describe("the agents panel", () => {
  it("comes back when an agent is selected after it was closed", async () => {
    fakeNative({ set_selected_agent: () => null, get_agent_tail: () => "" });
    useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
    useAgents.getState().adopt([agentInfo("a1") as never], [], []);
    render(<Workbench />);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    const tab = [...document.querySelectorAll(".dv-tab")].find((el) => el.textContent?.includes("Agents"))!;
    act(() => (tab.querySelector(".dv-default-tab-action") as HTMLElement).click());
    await waitFor(() => expect(document.querySelectorAll(".dv-tab")).toHaveLength(0));
    act(() => useAgents.getState().select("a1"));
    await waitFor(() => expect(screen.getByTestId("terminal").dataset.key).toBe("agent:a1:1"));
  });
});

describe("the key that shows a panel", () => {
  function group(inner: string): HTMLElement {
    const g = document.createElement("div");
    g.innerHTML = `<div class="dv-tabs-container"><button>tab</button></div><div class="dv-content-container">${inner}</div>`;
    document.body.appendChild(g);
    return g;
  }

  it("puts the keyboard in the panel's terminal, also one still loading", async () => {
    const g = group('<div data-testid="terminal-loading"></div>');
    focusContent(g);
    expect(document.activeElement).toBe(document.body);
    // The terminal's code arrives a moment later.
    g.querySelector(".dv-content-container")!.innerHTML =
      '<div data-testid="terminal"><textarea class="xterm-helper-textarea"></textarea></div>';
    await waitFor(() => expect(document.activeElement).toBe(g.querySelector("textarea.xterm-helper-textarea")));
    g.remove();
  });

  it("puts it on the first control of a panel without a terminal, never on the tabs", () => {
    const g = group("<p>text</p><button disabled>greyed</button><button>first</button>");
    focusContent(g);
    expect(document.activeElement?.textContent).toBe("first");
    g.remove();
  });
});
