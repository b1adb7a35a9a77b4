import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { MergeDialog } from "../src/components/git/MergeDialog";
import { CommitDialog } from "../src/components/git/CommitDialog";
import { Dialog } from "../src/components/Dialog";
import { emptyAgentGit, useGitActions } from "../src/stores/gitActions";
import { fakeNative } from "./fakeNative";

beforeEach(() => {
  resetBridgeForTests();
  useGitActions.setState({
    agents: { a1: { ...emptyAgentGit(), conflicts: [{ file_path: "src/a.ts", conflict_type: "BothModified" }] } },
    workspaces: {},
  });
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

describe("focus in dialogs", () => {
  it("after Abort merge the dialog keeps focus, so Escape still closes it", async () => {
    fakeNative({ abort_merge: () => ({ success: true, stash_warning: null }), get_merge_message: () => "" });
    const onClose = vi.fn();
    render(<MergeDialog agentId="a1" agentName="Agent Lynx" onClose={onClose} />);
    const abort = screen.getByRole("button", { name: "Abort merge" });
    abort.focus();
    fireEvent.click(abort);
    await screen.findByText("Merge aborted");
    expect(screen.queryByRole("button", { name: "Abort merge" })).toBeNull();
    const dialog = screen.getByRole("dialog", { name: "Merge Agent Lynx" });
    expect(dialog.contains(document.activeElement)).toBe(true);
    act(() => void fireEvent.keyDown(document.activeElement!, { key: "Escape" }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a dialog opened from inside a panel is drawn over the whole page, not inside the panel", () => {
    fakeNative({});
    // A panel that makes its own layer, as the docking panels do, with a divider on top.
    render(
      <div data-testid="panel" style={{ position: "relative", zIndex: 1 }}>
        <div data-testid="divider" style={{ position: "absolute", zIndex: 99 }} />
        <CommitDialog agentId="a1" agentName="Agent Lynx" onClose={() => {}} />
      </div>,
    );
    const dialog = screen.getByRole("dialog", { name: "Commit Agent Lynx’s changes" });
    expect(screen.getByTestId("panel").contains(dialog)).toBe(false);
    const layer = dialog.parentElement!;
    expect(layer.parentElement).toBe(document.body);
    // Above the docking library's own overlays (999).
    expect(layer.className).toMatch(/z-\[(\d+)\]/);
    expect(Number(/z-\[(\d+)\]/.exec(layer.className)![1])).toBeGreaterThan(999);
  });

  it("opens with the focus in its first field, and the × is not a Tab stop", () => {
    fakeNative({});
    render(<CommitDialog agentId="a1" agentName="Agent Lynx" onClose={() => {}} />);
    expect(document.activeElement).toBe(screen.getByLabelText(/Message/));
    expect(screen.getByRole("button", { name: "Close dialog" }).tabIndex).toBe(-1);
  });

  it("Tab and Shift+Tab go round inside the dialog", () => {
    fakeNative({});
    render(
      <>
        <button type="button">Behind</button>
        <Dialog title="Pick" onClose={() => {}}>
          <input aria-label="Name" />
          <button type="button">Cancel</button>
          <button type="button" disabled>
            Later
          </button>
          <button type="button">OK</button>
        </Dialog>
      </>,
    );
    const name = screen.getByLabelText("Name");
    const ok = screen.getByRole("button", { name: "OK" });
    expect(document.activeElement).toBe(name);
    ok.focus();
    const forward = fireEvent.keyDown(ok, { key: "Tab" });
    expect(forward).toBe(false);
    expect(document.activeElement).toBe(name);
    const back = fireEvent.keyDown(name, { key: "Tab", shiftKey: true });
    expect(back).toBe(false);
    expect(document.activeElement).toBe(ok);
    // Between the two ends Tab is the browser's own.
    name.focus();
    expect(fireEvent.keyDown(name, { key: "Tab" })).toBe(true);
  });

  it("focus taken by something behind comes back to the field that had it", () => {
    fakeNative({});
    render(
      <>
        <textarea aria-label="Behind" />
        <Dialog title="Pick" onClose={() => {}}>
          <input aria-label="First" />
          <textarea aria-label="Message" />
        </Dialog>
      </>,
    );
    const message = screen.getByLabelText("Message");
    message.focus();
    screen.getByLabelText("Behind").focus();
    expect(document.activeElement).toBe(message);
  });

  it("closing gives the focus back to where it was", () => {
    fakeNative({});
    const { rerender } = render(
      <>
        <textarea aria-label="Terminal input" />
      </>,
    );
    const before = screen.getByLabelText("Terminal input");
    before.focus();
    rerender(
      <>
        <textarea aria-label="Terminal input" />
        <Dialog title="Pick" onClose={() => {}}>
          <input aria-label="First" />
        </Dialog>
      </>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText("First"));
    rerender(
      <>
        <textarea aria-label="Terminal input" />
      </>,
    );
    expect(document.activeElement).toBe(before);
  });
});

describe("a click beside a dialog", () => {
  // The dark cover around the dialog, where such a click lands.
  const cover = () => screen.getByRole("dialog").parentElement!;

  it("closes a dialog nothing was typed in", () => {
    fakeNative({});
    const onClose = vi.fn();
    render(
      <Dialog title="Pick" onClose={onClose}>
        <input aria-label="Name" />
      </Dialog>,
    );
    fireEvent.mouseDown(cover());
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a text field", "input", (el: HTMLElement) => fireEvent.input(el, { target: { value: "typed here" } }), "typed here"],
    [
      "a message box",
      "textarea",
      (el: HTMLElement) => fireEvent.input(el, { target: { value: "line one\nline two" } }),
      "line one\nline two",
    ],
    ["a choice", "select", (el: HTMLElement) => fireEvent.input(el, { target: { value: "b" } }), "b"],
  ])("once %s was filled in keeps it open, with the input and the keyboard where they were", (_n, tag, fill, want) => {
    fakeNative({});
    const onClose = vi.fn();
    render(
      <Dialog title="Pick" onClose={onClose}>
        <input aria-label="Other" />
        {tag === "input" && <input aria-label="Field" />}
        {tag === "textarea" && <textarea aria-label="Field" />}
        {tag === "select" && (
          <select aria-label="Field" defaultValue="a">
            <option value="a">A</option>
            <option value="b">B</option>
          </select>
        )}
      </Dialog>,
    );
    const field = screen.getByLabelText("Field") as HTMLInputElement;
    field.focus();
    fill(field);
    // The engine would move the keyboard off the field for a click on the cover.
    expect(fireEvent.mouseDown(cover())).toBe(false);
    expect(onClose).not.toHaveBeenCalled();
    expect(field.value).toBe(want);
    expect(document.activeElement).toBe(field);
    // Closing stays an explicit act.
    fireEvent.keyDown(field, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the commit dialog open with the message the user wrote", () => {
    fakeNative({ generate_commit_message: () => "" });
    const onClose = vi.fn();
    render(<CommitDialog agentId="a1" agentName="Agent Lynx" onClose={onClose} />);
    const message = screen.getByLabelText(/Message/) as HTMLTextAreaElement;
    // React hears the engine's input event as a change.
    fireEvent.input(message, { target: { value: "my own words" } });
    fireEvent.mouseDown(cover());
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText(/Message/) as HTMLTextAreaElement).value).toBe("my own words");
  });
});
