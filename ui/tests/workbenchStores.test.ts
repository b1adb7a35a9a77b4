import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import type { AgentKind } from "../src/agentCatalog";
import { deferred, fakeNative, flush } from "./nativeFake";
import { resetUpdatesForTests, useUpdates } from "../src/stores/updates";
import { formatBytes, useMetrics } from "../src/stores/metrics";
import { joinMessages, MAX_MESSAGES, startTitleEvents, useTitles } from "../src/stores/titles";
import { registerProtectedWorktrees, resetOrphansForTests, useOrphans } from "../src/stores/orphans";
import { resetWriteThroughForTests, startWriteThroughEvents, useWriteThrough } from "../src/stores/writeThrough";
import { revealTarget } from "../src/reveal";
import { useNotices } from "../src/stores/notices";
import type { RecoverableWorktree } from "../src/api/worktrees";
import { useAgents } from "../src/stores/agents";
import { agentSource } from "../src/terminal/sources";

beforeEach(() => {
  resetBridgeForTests();
  resetUpdatesForTests();
  resetOrphansForTests();
  resetWriteThroughForTests();
  useTitles.setState({ titles: {}, inferring: {}, messages: {} });
  useMetrics.setState({ metrics: null, error: null, open: false });
  useNotices.setState({ messages: [] });
});
afterEach(() => resetBridgeForTests());

describe("rollback and updates", () => {
  it("asks for the rollback record once and keeps it when asked again", async () => {
    // The native side deletes the record when it hands it out.
    let record: unknown = { current_version: "0.3.0", previous_version: "0.2.4" };
    const t = fakeNative({
      get_rollback_info: () => {
        const r = record;
        record = null;
        return r;
      },
    });
    await Promise.all([useUpdates.getState().loadRollback(), useUpdates.getState().loadRollback()]);
    await useUpdates.getState().loadRollback();
    expect(t.invokes("get_rollback_info")).toHaveLength(1);
    expect(useUpdates.getState().rollback).toEqual({ current_version: "0.3.0", previous_version: "0.2.4" });
    useUpdates.getState().dismissRollback();
    expect(useUpdates.getState().rollback).toBeNull();
  });

  it("backs the running version up before installing, and installs nothing when the backup fails", async () => {
    const found = { rid: 7, version: "0.3.0", currentVersion: "0.2.4", date: null, body: null, available: true };
    let backup: () => unknown = () => null;
    const t = fakeNative({
      "plugin:updater|check": () => found,
      backup_current_version: () => backup(),
      "plugin:updater|download_and_install": () => null,
    });
    await useUpdates.getState().check();
    expect(useUpdates.getState().update?.version).toBe("0.3.0");

    backup = () => {
      throw "Failed to remove old backup: busy";
    };
    expect(await useUpdates.getState().install()).toBe(false);
    expect(t.invokes("plugin:updater|download_and_install")).toHaveLength(0);
    expect(useUpdates.getState().noRollback).toContain("Failed to remove old backup: busy");
    expect(useUpdates.getState().noRollback).toContain("cannot go back to 0.2.4");
    expect(useUpdates.getState().phase).toBe("idle");

    backup = () => null;
    expect(await useUpdates.getState().install()).toBe(true);
    const order = t.invokes().map((m) => m.cmd);
    expect(order.lastIndexOf("backup_current_version")).toBeLessThan(order.indexOf("plugin:updater|download_and_install"));
    expect(t.invokes("plugin:updater|download_and_install")[0].args).toEqual({ rid: 7 });
    expect(useUpdates.getState().phase).toBe("installed");
  });

  it("keeps automatic check failures quiet but reports a requested check's failure; dismiss and restore", async () => {
    fakeNative({
      "plugin:updater|check": () => {
        throw "The updater has no signing key configured";
      },
    });
    await useUpdates.getState().check({ quiet: true });
    expect(useUpdates.getState().error).toBeNull();
    await useUpdates.getState().check();
    expect(useUpdates.getState().error).toBe("Could not check for updates: The updater has no signing key configured");

    resetBridgeForTests();
    fakeNative({ "plugin:updater|check": () => ({ rid: 1, version: "9.0.0", currentVersion: "0.2.4", date: null, body: null }) });
    await useUpdates.getState().check();
    useUpdates.getState().dismiss();
    expect(useUpdates.getState()).toMatchObject({ dismissed: true, update: { version: "9.0.0" } });
    useUpdates.getState().restore();
    expect(useUpdates.getState().dismissed).toBe(false);
  });
});

describe("process metrics", () => {
  it("ignores an older answer that arrives after a newer one", async () => {
    const answers = [deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    fakeNative({ get_process_metrics: () => answers[n++].promise });
    const m = (bytes: number) => ({
      vorn_working_set_bytes: bytes,
      vorn_page_fault_count: 1,
      webview2_total_working_set_bytes: 0,
      webview2_total_page_fault_count: 0,
      webview2_child_count: 0,
    });
    const first = useMetrics.getState().refresh();
    const second = useMetrics.getState().refresh();
    answers[1].resolve(m(2048));
    await second;
    answers[0].resolve(m(1024));
    await first;
    expect(useMetrics.getState().metrics?.vorn_working_set_bytes).toBe(2048);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [5 * 1024 * 1024 + 512 * 1024, "5.5 MiB"],
    [3 * 1024 ** 3, "3.0 GiB"],
    [-1, "–"],
  ])("formats %d bytes as %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("inferred titles", () => {
  let stop: () => void;
  beforeEach(() => {
    stop = startTitleEvents();
  });
  afterEach(() => stop());

  it("sends every message so far joined by the separator and skips blank ones", async () => {
    const t = fakeNative({ infer_title: () => null });
    await useTitles.getState().noteUserMessage("a1", "fix the login");
    await useTitles.getState().noteUserMessage("a1", "  \n ");
    await useTitles.getState().noteUserMessage("a1", "and add a test");
    const sent = t.invokes("infer_title");
    expect(sent).toHaveLength(2);
    expect(sent[1].args).toEqual({ agentId: "a1", message: "fix the login\n--- NEXT USER MESSAGE ---\nand add a test" });
    expect(useTitles.getState().inferring.a1).toBe(true);
  });

  it("keeps only the latest messages", async () => {
    const t = fakeNative({ infer_title: () => null });
    for (let i = 0; i < MAX_MESSAGES + 3; i++) await useTitles.getState().noteUserMessage("a1", `m${i}`);
    const last = t.invokes("infer_title").at(-1)!.args.message as string;
    expect(last.startsWith("m3\n")).toBe(true);
    expect(last).toBe(joinMessages(Array.from({ length: MAX_MESSAGES }, (_, i) => `m${i + 3}`)));
  });

  it("asks for a title when the user sends a message through the agent's terminal", async () => {
    const t = fakeNative({ infer_title: () => null, write_pty: () => null });
    const info = { id: "a9", name: "otter", worktree_path: "/wt", workspace_path: "/repo" };
    const src = agentSource({ info, live: true, epoch: 1, title: null } as never);
    src.input("fix the ");
    src.input("flaky test");
    expect(t.invokes("infer_title")).toHaveLength(0);
    src.input("\r");
    await flush();
    expect(t.invokes("infer_title")[0].args).toEqual({ agentId: "a9", message: "fix the flaky test" });
    // Typed while the first write was in flight, the rest goes out after it in one piece.
    expect(
      t
        .invokes("write_pty")
        .map((m) => m.args.data)
        .join(""),
    ).toBe("fix the flaky test\r");
  });

  it("takes a title from the event and keeps it when a later inference fails", async () => {
    const info = { id: "a1", name: "otter" };
    useAgents.setState({ agents: { a1: { info, live: true, title: null } as never } });
    const t = fakeNative({ infer_title: () => null });
    t.emit("agent-event", { agent_id: "a1", event: { type: "TitleInferred", title: "Fix mobile login button" } });
    expect(useTitles.getState().titles.a1).toBe("Fix mobile login button");
    // The sidebar and the saved session read the agent's entry.
    expect(useAgents.getState().agents.a1.title).toBe("Fix mobile login button");
    await useTitles.getState().noteUserMessage("a1", "more");
    t.emit("agent-event", { agent_id: "a1", event: { type: "TitleInferenceFailed" } });
    expect(useTitles.getState().titles.a1).toBe("Fix mobile login button");
    expect(useTitles.getState().inferring.a1).toBe(false);
    t.emit("agent-event", { agent_id: "a2", event: { type: "SkillInvoked", skill: "x" } });
    expect(useTitles.getState().titles.a2).toBeUndefined();
  });
});

const orphan = (over: Partial<RecoverableWorktree> = {}): RecoverableWorktree => ({
  worktree_path: "/repo/.worktrees/vorn/otter",
  workspace_path: "/repo",
  animal_slug: "otter",
  branch: "vorn/otter",
  last_activity: 1_700_000_000,
  has_uncommitted: true,
  has_unmerged_commits: false,
  insertions: 3,
  deletions: 1,
  ...over,
});

describe("orphaned worktrees", () => {
  it("protects live and registered worktrees and lists what the scan kept", async () => {
    const t = fakeNative({
      get_agents: () => [
        { id: "live", worktree_path: "/repo/.worktrees/vorn/live" },
        { id: "free", worktree_path: null },
      ],
      cleanup_orphan_worktrees: () => ({ deleted_count: 2, recoverable: [orphan()] }),
    });
    registerProtectedWorktrees(() => ["/repo/.worktrees/vorn/saved"]);
    await useOrphans.getState().scan(["/repo", "/repo", " ", "/other"]);
    expect(t.invokes("cleanup_orphan_worktrees")[0].args).toEqual({
      workspacePaths: ["/repo", "/other"],
      activeAgentIds: ["live", "free"],
      activeWorktreePaths: ["/repo/.worktrees/vorn/live", "/repo/.worktrees/vorn/saved"],
    });
    expect(useOrphans.getState()).toMatchObject({ deletedCount: 2, scanning: false });
    expect(useOrphans.getState().recoverable.map((w) => w.animal_slug)).toEqual(["otter"]);
  });

  it("scans nothing without workspaces", async () => {
    const t = fakeNative({ get_agents: () => [] });
    await useOrphans.getState().scan(["", "  "]);
    expect(t.invokes()).toHaveLength(0);
  });

  it("discards on request and keeps the entry when the removal is refused", async () => {
    let answer: () => unknown = () => {
      throw "Failed to remove worktree at /repo/.worktrees/vorn/otter — likely held open by another process.";
    };
    const t = fakeNative({ cleanup_single_orphan_worktree: () => answer() });
    useOrphans.setState({ recoverable: [orphan(), orphan({ worktree_path: "/repo/.worktrees/vorn/lynx", animal_slug: "lynx" })] });
    expect(await useOrphans.getState().discard(orphan())).toBe(false);
    expect(useOrphans.getState().recoverable).toHaveLength(2);
    expect(useOrphans.getState().error).toContain("likely held open");
    answer = () => null;
    expect(await useOrphans.getState().discard(orphan())).toBe(true);
    expect(t.invokes("cleanup_single_orphan_worktree").at(-1)!.args).toEqual({
      workspacePath: "/repo",
      worktreePath: "/repo/.worktrees/vorn/otter",
    });
    expect(useOrphans.getState().recoverable.map((w) => w.animal_slug)).toEqual(["lynx"]);
    expect(useOrphans.getState().busy["/repo/.worktrees/vorn/otter"]).toBe(false);
  });

  it.each<[AgentKind, boolean]>([
    ["ClaudeCode", true],
    ["KimiCode", true],
    ["Codex", false],
  ])("resumes a %s agent in the kept worktree (resume=%s)", async (kind, resume) => {
    const t = fakeNative({ spawn_agent: () => ({ id: "new" }) });
    useOrphans.setState({ recoverable: [orphan()] });
    expect(await useOrphans.getState().resume(orphan(), { agentType: kind, extraArgsRaw: null })).toBe(true);
    expect(t.invokes("spawn_agent")[0].args).toMatchObject({
      workspace: "/repo",
      worktreePath: "/repo/.worktrees/vorn/otter",
      name: "otter",
      reservedAnimal: "otter",
      agentType: kind,
      resume,
    });
    expect(useOrphans.getState().recoverable).toEqual([]);
  });
});

describe("write-through watcher", () => {
  let stop: () => void = () => undefined;
  afterEach(() => {
    stop();
    stop = () => undefined;
  });

  function linked() {
    const t = fakeNative({
      get_agents: () => [],
      start_write_watcher: () => null,
      stop_write_watcher: () => null,
      get_tracked_symlinks: () => ["config/.env", "data/tiles"],
      convert_link_to_copy: () => null,
    });
    stop = startWriteThroughEvents();
    return t;
  }

  it("watches a spawned agent's worktree and offers a private copy for a linked file", async () => {
    const t = linked();
    t.emit("agent-spawned", { id: "a1", worktree_path: "/repo/.worktrees/vorn/otter" });
    await flush();
    expect(t.invokes("start_write_watcher")[0].args).toEqual({ key: "a1", worktreePath: "/repo/.worktrees/vorn/otter" });

    t.emit("vorn:write-through-detected", { key: "a1", path: "/repo/.worktrees/vorn/otter/config/.env", rel_path: "config/.env" });
    await flush();
    const [n] = useWriteThrough.getState().notices;
    expect(n).toMatchObject({ key: "a1", rel_path: "config/.env", convertible: true });

    expect(await useWriteThrough.getState().makePrivateCopy("a1")).toBe(true);
    expect(t.invokes("convert_link_to_copy")[0].args).toEqual({ worktreePath: "/repo/.worktrees/vorn/otter", relPath: "config/.env" });
    // The watcher reports once; it is started again for the remaining links.
    expect(t.invokes("start_write_watcher")).toHaveLength(2);
    expect(useWriteThrough.getState().notices).toEqual([]);
  });

  it("never converts a file reached through a linked folder", async () => {
    const t = linked();
    t.emit("agent-spawned", { id: "a1", worktree_path: "/wt" });
    await flush();
    t.emit("vorn:write-through-detected", { key: "a1", path: "/wt/data/tiles/a.pmtiles", rel_path: "data/tiles/a.pmtiles" });
    await flush();
    expect(useWriteThrough.getState().notices[0].convertible).toBe(false);
    expect(await useWriteThrough.getState().makePrivateCopy("a1")).toBe(false);
    expect(t.invokes("convert_link_to_copy")).toHaveLength(0);
  });

  it("watches the agents that were running before the page loaded", async () => {
    const t = fakeNative({
      get_agents: () => [
        { id: "a1", worktree_path: "/wt1" },
        { id: "free", worktree_path: null },
        { id: "a2", worktree_path: "/wt2" },
      ],
      start_write_watcher: () => null,
    });
    stop = startWriteThroughEvents();
    await flush();
    expect(t.invokes("start_write_watcher").map((m) => m.args)).toEqual([
      { key: "a1", worktreePath: "/wt1" },
      { key: "a2", worktreePath: "/wt2" },
    ]);
  });

  it("ignores events of unknown keys and stops the watcher when the agent is removed", async () => {
    const t = linked();
    t.emit("vorn:write-through-detected", { key: "ghost", path: "/x/y", rel_path: "y" });
    await flush();
    expect(useWriteThrough.getState().notices).toEqual([]);
    t.emit("agent-spawned", { id: "a1", worktree_path: "/wt" });
    t.emit("agent-spawned", { id: "free", worktree_path: null });
    await flush();
    expect(t.invokes("start_write_watcher")).toHaveLength(1);
    t.emit("agent-removed", { agent_id: "a1" });
    await flush();
    expect(t.invokes("stop_write_watcher")[0].args).toEqual({ key: "a1" });
    expect(useWriteThrough.getState().watched).toEqual({});
  });

  it("keeps the notice and shows the error when the conversion fails", async () => {
    const t = fakeNative({
      start_write_watcher: () => null,
      get_tracked_symlinks: () => ["config/.env"],
      convert_link_to_copy: () => {
        throw "write: No space left on device";
      },
    });
    stop = startWriteThroughEvents();
    await useWriteThrough.getState().watch("a1", "/wt");
    t.emit("vorn:write-through-detected", { key: "a1", path: "/wt/config/.env", rel_path: "config/.env" });
    await flush();
    expect(await useWriteThrough.getState().makePrivateCopy("a1")).toBe(false);
    expect(useWriteThrough.getState().notices).toHaveLength(1);
    expect(useWriteThrough.getState().error).toBe("write: No space left on device");
  });
});

describe("reveal in file manager", () => {
  it("reveals agent files through the agent and workspace files through the workspace", async () => {
    const t = fakeNative({
      reveal_in_os: () => null,
      reveal_workspace_in_os: () => {
        throw "Path escapes worktree: escape via ..: ../x";
      },
    });
    expect(await revealTarget({ agentId: "a1" }, "src/main.rs")).toBe(true);
    expect(t.invokes("reveal_in_os")[0].args).toEqual({ agentId: "a1", relPath: "src/main.rs" });
    expect(await revealTarget({ workspacePath: "/repo" }, "../x")).toBe(false);
    expect(t.invokes("reveal_workspace_in_os")[0].args).toEqual({ workspacePath: "/repo", relPath: "../x" });
    expect(useNotices.getState().messages[0].text).toContain("escape via ..");
  });
});
