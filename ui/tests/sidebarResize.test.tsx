import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { Sidebar } from "../src/components/Sidebar";
import { SIDEBAR_MAX, SIDEBAR_MIN, SidebarResizer, useSidebarWidth } from "../src/components/SidebarResizer";
import { useAgents } from "../src/stores/agents";
import { fakeNative } from "./fakeNative";

beforeEach(() => {
  resetBridgeForTests();
  fakeNative({});
  localStorage.clear();
  useSidebarWidth.setState({ width: 224 });
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

describe("the sidebar's edge", () => {
  it("resizes the sidebar by dragging and by arrow keys, within bounds, and remembers the width", () => {
    render(
      <>
        <Sidebar />
        <SidebarResizer />
      </>,
    );
    const edge = screen.getByRole("separator", { name: "Resize sidebar" });
    const sidebar = screen.getByTestId("sidebar");
    fireEvent.pointerDown(edge, { button: 0, clientX: 224, pointerId: 1 });
    fireEvent.pointerMove(edge, { clientX: 324, pointerId: 1 });
    fireEvent.pointerUp(edge, { clientX: 324, pointerId: 1 });
    expect(sidebar.style.width).toBe("324px");
    fireEvent.pointerMove(edge, { clientX: 10, pointerId: 1 });
    expect(sidebar.style.width).toBe("324px");

    fireEvent.keyDown(edge, { key: "ArrowLeft" });
    expect(edge.getAttribute("aria-valuenow")).toBe("308");
    fireEvent.keyDown(edge, { key: "ArrowRight", shiftKey: true });
    expect(sidebar.style.width).toBe("372px");
    expect(localStorage.getItem("vorn.sidebarWidth")).toBe("372");

    fireEvent.pointerDown(edge, { button: 0, clientX: 372, pointerId: 1 });
    fireEvent.pointerMove(edge, { clientX: -1000, pointerId: 1 });
    expect(sidebar.style.width).toBe(`${SIDEBAR_MIN}px`);
    fireEvent.pointerMove(edge, { clientX: 5000, pointerId: 1 });
    expect(sidebar.style.width).toBe(`${SIDEBAR_MAX}px`);
  });
});
