import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { Workbench } from "../src/components/Workbench";
import { useLayout } from "../src/stores/layout";
import { useAgents } from "../src/stores/agents";
import { openAgentPanel, openWorkspacePanel } from "../src/panelActions";
import "../src/panels";
import { fakeNative } from "./fakeNative";

vi.mock("../src/components/TerminalView", () => ({
  TerminalView: ({ source }: { source: { key: string } }) => <div data-testid="terminal" data-key={source.key} />,
}));

// Which panels share a group, as the layout would be saved.
function groups(): string[][] {
  const state = useLayout.getState().host!.serialize() as { grid: { root: unknown } };
  const out: string[][] = [];
  const walk = (node: { type: string; data: unknown }) => {
    if (node.type === "leaf") out.push([...(node.data as { views: string[] }).views].sort());
    else (node.data as { type: string; data: unknown }[]).forEach(walk);
  };
  walk(state.grid.root as { type: string; data: unknown });
  return out;
}

beforeEach(() => {
  resetBridgeForTests();
  fakeNative({});
  useLayout.setState({ layouts: { presets: {}, activePreset: "default" }, loaded: true, host: null });
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

describe("the workbench layout", () => {
  it("opens a second Changes panel as a tab beside the first, not as another column", async () => {
    render(<Workbench />);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    act(() => {
      openAgentPanel("source-control", "a1", "Agent Lynx");
      openAgentPanel("source-control", "a2", "Agent Otter");
      openWorkspacePanel("history", "/w/repo");
      openWorkspacePanel("history", "/w/other");
    });
    expect(groups()).toEqual([["agents"], ["source-control-a1", "source-control-a2"], ["history-/w/other", "history-/w/repo"]]);
  });

  it("left with no panel, offers the way back to the agents", async () => {
    render(<Workbench />);
    await waitFor(() => expect(useLayout.getState().host).not.toBeNull());
    const tab = [...document.querySelectorAll(".dv-tab")].find((el) => el.textContent?.includes("Agents"))!;
    act(() => (tab.querySelector(".dv-default-tab-action") as HTMLElement).click());
    fireEvent.click(await screen.findByRole("button", { name: "Show agents" }));
    await waitFor(() => expect(groups()).toEqual([["agents"]]));
    expect(screen.queryByRole("button", { name: "Show agents" })).toBeNull();
  });
});
