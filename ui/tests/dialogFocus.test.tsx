import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { MergeDialog } from "../src/components/git/MergeDialog";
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
});
