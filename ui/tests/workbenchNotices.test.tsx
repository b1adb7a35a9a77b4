import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { fakeNative, flush, type Handler } from "./nativeFake";
import { WorkbenchNotices } from "../src/components/WorkbenchNotices";
import { Dialog } from "../src/components/Dialog";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { resetUpdatesForTests, useUpdates } from "../src/stores/updates";
import { resetOrphansForTests } from "../src/stores/orphans";
import { resetWriteThroughForTests } from "../src/stores/writeThrough";
import { useMetrics } from "../src/stores/metrics";
import { allCommands } from "../src/palette";
import { useSession } from "../src/stores/session";
import { useAgents } from "../src/stores/agents";

beforeEach(() => {
  resetBridgeForTests();
  resetUpdatesForTests();
  resetOrphansForTests();
  resetWriteThroughForTests();
  useMetrics.setState({ metrics: null, error: null, open: false });
  usePreferences.setState({ prefs: { ...defaultPreferences(), recentWorkspaces: ["/repo"] }, loaded: false, error: null });
  useSession.setState({ restored: false, error: null, damage: null });
  useAgents.setState({ agents: {}, order: [], selectedId: null, workspaces: [] });
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

const kept = {
  worktree_path: "/repo/.worktrees/vorn/otter",
  workspace_path: "/repo",
  animal_slug: "otter",
  branch: "vorn/otter",
  last_activity: 0,
  has_uncommitted: false,
  has_unmerged_commits: true,
  insertions: 12,
  deletions: 4,
};

function native(extra: Record<string, Handler> = {}) {
  return fakeNative({
    get_rollback_info: () => ({ current_version: "0.3.0", previous_version: "0.2.4" }),
    "plugin:updater|check": () => null,
    get_agents: () => [],
    cleanup_orphan_worktrees: () => ({ deleted_count: 0, recoverable: [kept] }),
    spawn_agent: () => ({ id: "x" }),
    ...extra,
  });
}

async function mount() {
  render(<WorkbenchNotices />);
  await act(flush);
}

describe("workbench notices", () => {
  it("where nothing can be backed up (a read-only image), the update goes on only with the user's word", async () => {
    const found = { rid: 7, version: "0.3.0", currentVersion: "0.2.4", date: null, body: null };
    const t = native({
      "plugin:updater|check": () => found,
      backup_current_version: () => {
        throw "Invalid path: Rollback is off: the installation folder /tmp/.mount_vorn/usr/bin is not writable";
      },
      "plugin:updater|download_and_install": () => null,
    });
    await mount();
    await act(async () => {
      await useUpdates.getState().check();
    });
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await act(flush);
    expect(screen.getByTestId("update-no-rollback").textContent).toContain("is not writable");
    expect(screen.getByTestId("update-no-rollback").textContent).toContain("cannot go back to 0.2.4");
    expect(t.invokes("plugin:updater|download_and_install")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Install without rollback" }));
    await act(flush);
    expect(t.invokes("plugin:updater|download_and_install")).toHaveLength(1);
    expect(useUpdates.getState().phase).toBe("installed");
  });

  it("a damaged saved session stays on screen; one left in place is saved over only on the user's word", async () => {
    const t = native({ persist_session: () => null });
    useSession.setState({
      restored: true,
      damage: { text: "The saved session could not be read and is not saved over until you choose to. Permission denied", blocked: true },
    });
    await mount();
    expect(screen.getByTestId("session-damage").textContent).toContain("Permission denied");
    await act(async () => {
      await useSession.getState().persist();
    });
    expect(t.invokes("persist_session")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "Save over it" }));
    await act(flush);
    expect(t.invokes("persist_session")).toHaveLength(1);
    expect(screen.queryByTestId("session-damage")).toBeNull();
  });

  it("shows the rollback once, and scans for suspended agents only after the saved session was read", async () => {
    const t = native();
    await mount();
    expect(screen.getByTestId("rollback-notice").textContent).toContain(
      "Version 0.3.0 kept crashing at start-up, so Vorn went back to version 0.2.4",
    );

    await act(async () => {
      usePreferences.setState({ loaded: true });
      await flush();
    });
    expect(t.invokes("plugin:updater|check")).toHaveLength(1);
    expect(t.invokes("cleanup_orphan_worktrees")).toHaveLength(0);

    // A saved agent that is not running yet: its worktree is no orphan.
    const saved = { id: "s1", name: "lynx", worktree_path: "/repo/.worktrees/vorn/lynx", workspace_path: "/repo" };
    await act(async () => {
      useAgents.setState({ agents: { s1: { info: saved, live: false, title: null } as never }, workspaces: ["/elsewhere"] });
      useSession.setState({ restored: true });
      await flush();
      await flush();
    });
    expect(t.invokes("cleanup_orphan_worktrees")[0].args).toMatchObject({
      workspacePaths: ["/elsewhere", "/repo"],
      activeWorktreePaths: ["/repo/.worktrees/vorn/lynx"],
    });
    const row = screen.getByTestId("suspended-agent");
    expect(row.textContent).toContain("otter");
    expect(row.textContent).toContain("unmerged commits");

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Resume" }));
      await flush();
    });
    expect(t.invokes("spawn_agent")[0].args).toMatchObject({
      worktreePath: "/repo/.worktrees/vorn/otter",
      resume: true,
      agentType: "ClaudeCode",
    });
    expect(screen.queryByTestId("suspended-agents")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "OK" }));
    expect(screen.queryByTestId("rollback-notice")).toBeNull();
  });

  it("does not check for updates at start when automatic checks are off", async () => {
    usePreferences.setState({ prefs: { ...usePreferences.getState().prefs, autoCheckUpdates: false }, loaded: true });
    const t = native();
    await mount();
    await act(flush);
    expect(t.invokes("plugin:updater|check")).toHaveLength(0);
  });

  it("offers a private copy only for a linked file", async () => {
    const t = native({
      start_write_watcher: () => null,
      get_tracked_symlinks: () => ["config/.env", "assets"],
      convert_link_to_copy: () => null,
    });
    await mount();
    await act(async () => {
      t.emit("agent-spawned", { id: "a1", worktree_path: "/wt" });
      await flush();
      t.emit("vorn:write-through-detected", { key: "a1", path: "/wt/assets/logo.png", rel_path: "assets/logo.png" });
      await flush();
    });
    expect(screen.getByTestId("write-through-notice").textContent).toContain("assets/logo.png");
    expect(screen.queryByRole("button", { name: "Give the agent its own copy" })).toBeNull();

    await act(async () => {
      t.emit("vorn:write-through-detected", { key: "a1", path: "/wt/config/.env", rel_path: "config/.env" });
      await flush();
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Give the agent its own copy" }));
      await flush();
    });
    expect(t.invokes("convert_link_to_copy")[0].args).toEqual({ worktreePath: "/wt", relPath: "config/.env" });
    expect(screen.queryByTestId("write-through-notice")).toBeNull();
  });

  it("offers the selected agent's scripts and its worktree in the file manager", async () => {
    const t = native({ reveal_in_os: () => null });
    const info = { id: "a1", name: "otter", worktree_path: "/repo/.worktrees/vorn/otter", workspace_path: "/repo" };
    useAgents.setState({ agents: { a1: { info, live: true, title: "Fix login" } as never }, selectedId: "a1" });
    await mount();
    const cmds = allCommands();
    expect(cmds.find((c) => c.id === "agent.run")?.title).toBe("Run scripts of Fix login");
    await act(async () => {
      await cmds.find((c) => c.id === "agent.reveal")!.run();
    });
    expect(t.invokes("reveal_in_os")[0].args).toEqual({ agentId: "a1", relPath: "." });
  });

  it("registers palette entries that reveal a workspace, quit and show memory use", async () => {
    const t = native({ reveal_workspace_in_os: () => null });
    await mount();
    const cmds = allCommands();
    expect(cmds.map((c) => c.id)).toEqual(
      expect.arrayContaining(["app.quit", "app.metrics", "view.run", "worktrees.orphans", "workspace.reveal./repo"]),
    );
    await act(async () => {
      await cmds.find((c) => c.id === "workspace.reveal./repo")!.run();
    });
    expect(t.invokes("reveal_workspace_in_os")[0].args).toEqual({ workspacePath: "/repo", relPath: "." });
    await act(async () => {
      await cmds.find((c) => c.id === "app.metrics")!.run();
    });
    expect(screen.getByRole("dialog", { name: "Memory use" })).toBeTruthy();
  });

  // What a user sees after running an entry from the palette, also when nothing was found.
  const outcomes: Array<{ entry: string; answers: Record<string, Handler>; says: string; alert: boolean }> = [
    { entry: "app.check-updates", answers: {}, says: "Vorn 0.2.4 is up to date.", alert: false },
    {
      entry: "app.check-updates",
      answers: {
        "plugin:updater|check": () => {
          throw "Command plugin:updater|check not allowed by ACL";
        },
      },
      says: "Could not check for updates: this view of Vorn has no updater; updates are checked in the desktop window.",
      alert: true,
    },
    {
      entry: "worktrees.orphans",
      answers: { cleanup_orphan_worktrees: () => ({ deleted_count: 0, recoverable: [] }) },
      says: "No worktrees with work left by a crash were found.",
      alert: false,
    },
    {
      entry: "worktrees.orphans",
      answers: { cleanup_orphan_worktrees: () => ({ deleted_count: 2, recoverable: [kept] }) },
      says: "Found 1 worktree left by a crash: see Suspended agents. 2 without work were removed.",
      alert: false,
    },
    {
      entry: "worktrees.orphans",
      answers: {
        cleanup_orphan_worktrees: () => {
          throw "git worktree list failed";
        },
      },
      says: "Could not search for worktrees left by a crash: git worktree list failed",
      alert: true,
    },
  ];
  for (const o of outcomes) {
    it(`${o.entry} says: ${o.says}`, async () => {
      native(o.answers);
      await mount();
      await act(async () => {
        await allCommands()
          .find((c) => c.id === o.entry)!
          .run();
      });
      await act(flush);
      const shown = screen.getByText(o.says);
      expect(!!shown.closest("[role=alert]") || shown.getAttribute("role") === "alert").toBe(o.alert);
    });
  }
});

describe("toasts and dialogs", () => {
  it("toasts are drawn above a dialog's backdrop, below the closing and connection screens", () => {
    const layer = (el: Element | null) => Number(/\bz-\[(\d+)\]/.exec(el?.getAttribute("class") ?? "")?.[1] ?? NaN);
    render(<WorkbenchNotices />);
    const toasts = layer(screen.getByTestId("toasts"));
    render(
      <Dialog title="Question" onClose={() => {}}>
        <p>body</p>
      </Dialog>,
    );
    const backdrop = layer(screen.getByRole("dialog").closest(".fixed"));
    expect(toasts).toBeGreaterThan(backdrop);
    expect(toasts).toBeLessThan(1100);
  });
});
