import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { startHookEvents, useHooks } from "../src/stores/hooks";
import { HookConsentDialog } from "../src/components/HookConsentDialog";
import { fakeNative, type Handler } from "./fakeNative";

const HASH = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

function pending(agent: string, over: Record<string, unknown> = {}) {
  return {
    agent_id: agent,
    source_path: "/repo",
    worktree_path: `/repo/.worktrees/vorn/${agent}`,
    rel_path: ".vorn/post-worktree-setup.sh",
    hash: HASH,
    size: 22,
    shell: "Bash",
    contents: "#!/bin/sh\nnpm install\n",
    ...over,
  };
}

const outcome = { exit_code: 0, stdout_tail: "added 3 packages\n", stderr_tail: "", timed_out: false, log_path: "/repo/.worktrees/vorn/a1/.vorn/logs/x.log" };

let stop: (() => void) | null = null;
function setup(handlers: Record<string, Handler>) {
  const t = fakeNative(handlers);
  stop = startHookEvents();
  render(<HookConsentDialog />);
  return t;
}

beforeEach(() => {
  resetBridgeForTests();
  useHooks.setState({ queue: [], busy: false, runs: [], error: null });
});
afterEach(() => {
  cleanup();
  stop?.();
  resetBridgeForTests();
});

describe("setup hook consent", () => {
  it("shows the script and its hash, and allowing once stores the decision and then runs it in that worktree", async () => {
    const t = setup({ save_hook_consent: () => null, execute_asset_hook: () => outcome });
    act(() => t.emit("vorn:hook-pending", pending("a1")));
    expect(screen.getByTestId("hook-contents").textContent).toBe("#!/bin/sh\nnpm install\n");
    expect(screen.getByTestId("hook-hash").textContent).toBe(HASH);
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    await waitFor(() => expect(screen.getByTestId("hook-run").textContent).toContain("Exit code 0"));
    expect(t.invokes().map((m) => [m.cmd, m.args])).toEqual([
      ["save_hook_consent", { sourcePath: "/repo", relPath: ".vorn/post-worktree-setup.sh", hash: HASH, decision: "allow_once" }],
      ["execute_asset_hook", { sourcePath: "/repo", worktreePath: "/repo/.worktrees/vorn/a1" }],
    ]);
    expect(screen.getByTestId("hook-run").textContent).toContain("added 3 packages");
  });

  it("denying stores the denial, runs nothing and drops the same script's other questions", async () => {
    const t = setup({ save_hook_consent: () => null, execute_asset_hook: () => outcome });
    act(() => {
      t.emit("vorn:hook-pending", pending("a1"));
      t.emit("vorn:hook-pending", pending("a2", { hash: "other" }));
      t.emit("vorn:hook-pending", pending("b1", { source_path: "/elsewhere", worktree_path: "/elsewhere/.worktrees/vorn/b1" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await waitFor(() => expect(useHooks.getState().queue.map((p) => p.agent_id)).toEqual(["b1"]));
    expect(t.invokes("save_hook_consent")[0].args.decision).toBe("deny");
    expect(t.invokes("execute_asset_hook")).toEqual([]);
    expect(screen.getByTestId("hook-consent").textContent).toContain("/elsewhere");
  });

  it("always allowing runs the hook for every worktree that waited on the same script", async () => {
    const t = setup({ save_hook_consent: () => null, execute_asset_hook: () => outcome });
    act(() => {
      t.emit("vorn:hook-pending", pending("a1"));
      t.emit("vorn:hook-pending", pending("a2"));
      t.emit("vorn:hook-pending", pending("a3", { hash: "changed" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Always allow" }));
    await waitFor(() => expect(t.invokes("execute_asset_hook")).toHaveLength(2));
    expect(t.invokes("save_hook_consent")).toHaveLength(1);
    expect(t.invokes("save_hook_consent")[0].args.decision).toBe("allow_always");
    expect(t.invokes("execute_asset_hook").map((m) => m.args.worktreePath)).toEqual(["/repo/.worktrees/vorn/a1", "/repo/.worktrees/vorn/a2"]);
    // The edited script is asked about anew.
    expect(useHooks.getState().queue.map((p) => p.agent_id)).toEqual(["a3"]);
  });

  it("a decision that could not be stored runs nothing and keeps the question", async () => {
    const t = setup({ save_hook_consent: () => { throw "Permission denied"; }, execute_asset_hook: () => outcome });
    act(() => t.emit("vorn:hook-pending", pending("a1")));
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Permission denied"));
    expect(t.invokes("execute_asset_hook")).toEqual([]);
    expect(screen.getByTestId("hook-consent")).toBeTruthy();
  });

  it("closing the dialog stores nothing, runs nothing and moves to the next question", async () => {
    const t = setup({ save_hook_consent: () => null, execute_asset_hook: () => outcome });
    act(() => {
      t.emit("vorn:hook-pending", pending("a1"));
      t.emit("vorn:hook-pending", pending("b1", { source_path: "/elsewhere" }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Close dialog" }));
    expect(screen.getByTestId("hook-consent").textContent).toContain("/elsewhere");
    expect(t.invokes()).toEqual([]);
  });

  it("a run the native side refuses shows its reason", async () => {
    const t = setup({ save_hook_consent: () => null, execute_asset_hook: () => { throw "hooks are globally disabled via disableAllHooks preference"; } });
    act(() => t.emit("vorn:hook-pending", pending("a1")));
    fireEvent.click(screen.getByRole("button", { name: "Allow once" }));
    await waitFor(() => expect(screen.getByTestId("hook-run").textContent).toContain("hooks are globally disabled"));
  });
});
