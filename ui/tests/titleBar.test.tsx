import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { TitleBar } from "../src/components/TitleBar";
import { fakeNative } from "./fakeNative";

beforeEach(() => resetBridgeForTests());
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

describe("the title bar's window buttons", () => {
  it("show Restore while the window is maximized and Maximize once it is not", async () => {
    let maximized = false;
    const t = fakeNative({
      "plugin:window|is_maximized": () => maximized,
      "plugin:window|toggle_maximize": () => {
        maximized = !maximized;
        return null;
      },
    });
    render(<TitleBar />);
    fireEvent.click(await screen.findByRole("button", { name: "Maximize" }));
    fireEvent.click(await screen.findByRole("button", { name: "Restore" }));
    await screen.findByRole("button", { name: "Maximize" });
    expect(t.invokes("plugin:window|toggle_maximize")).toHaveLength(2);

    // Maximized by the window manager (a double click on its own border, a key): the next
    // size change tells.
    maximized = true;
    fireEvent(window, new Event("resize"));
    await screen.findByRole("button", { name: "Restore" });
  });

  it("stay at Maximize where there is no window of our own", async () => {
    const t = fakeNative({});
    render(<TitleBar />);
    await new Promise((r) => setTimeout(r, 0));
    expect(t.invokes("plugin:window|is_maximized")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Maximize" })).toBeTruthy();
  });
});

describe("the title bar and the keyboard", () => {
  it.each([["Minimize"], ["Maximize"], ["Close"], ["No agents need attention"]])(
    "a press on %s leaves the focus where the user was typing",
    async (label) => {
      fakeNative({ "plugin:window|is_maximized": () => false });
      render(
        <>
          <TitleBar />
          <textarea aria-label="Terminal input" />
        </>,
      );
      const field = screen.getByLabelText("Terminal input");
      field.focus();
      const button = await screen.findByRole("button", { name: label });
      // The browser's default for a press is to focus what was pressed.
      expect(fireEvent.mouseDown(button, { button: 0 })).toBe(false);
    },
  );

  it("a press on the empty middle does not take the focus either, but one on a menu may", () => {
    fakeNative({ "plugin:window|is_maximized": () => false, "plugin:window|start_dragging": () => null });
    render(<TitleBar />);
    expect(fireEvent.mouseDown(screen.getByTestId("agent-summary"), { button: 0 })).toBe(false);
    expect(fireEvent.mouseDown(screen.getByRole("menubar"), { button: 0 })).toBe(true);
  });
});
