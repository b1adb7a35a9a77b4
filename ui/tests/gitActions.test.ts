import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { emptyAgentGit, startGitActionEvents, useGitActions } from "../src/stores/gitActions";

type Handler = (args: Record<string, unknown>) => unknown;

// A native side with a handler per command; a thrown text becomes the command's error.
function native(handlers: Record<string, Handler>) {
  const t = new MemoryTransport();
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const h = handlers[m.cmd];
    if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
    try {
      tr.resolve(m.id, h(m.args));
    } catch (e) {
      tr.fail(m.id, String(e));
    }
  };
  setTransport(t);
  return t;
}

let stop: (() => void) | null = null;
beforeEach(() => {
  resetBridgeForTests();
  useGitActions.setState({ agents: {}, workspaces: {}, batch: { running: false, progress: null, result: null, error: null } });
  stop = startGitActionEvents();
});
afterEach(() => {
  stop?.();
  resetBridgeForTests();
});

const agent = (id: string) => useGitActions.getState().agents[id] ?? emptyAgentGit();

describe("git actions store", () => {
  it("commits with null for an empty message and guards the undo with the answered hash", async () => {
    const t = native({
      commit_changes: () => ({ hash: "abc1234", message: "Agent changes (2 files)\n\na\nb", files_changed: 2 }),
      undo_last_commit: () => null,
    });
    await useGitActions.getState().commit("a1", "   ", ["x.ts"]);
    expect(t.invokes("commit_changes")[0].args).toEqual({ agentId: "a1", message: null, files: ["x.ts"] });
    expect(agent("a1").notice).toEqual({ kind: "ok", text: "Committed abc1234 (2 files)", place: "commit" });
    expect(agent("a1").busy).toBeNull();

    await useGitActions.getState().undoLastCommit("a1");
    expect(t.invokes("undo_last_commit")[0].args).toEqual({ agentId: "a1", expectedHash: "abc1234" });
    expect(agent("a1").lastCommit).toBeNull();
  });

  it("shows the native error text and keeps nothing busy", async () => {
    native({
      commit_changes: () => {
        throw "Nothing to commit: No changes to commit";
      },
    });
    await useGitActions.getState().commit("a1", "msg");
    expect(agent("a1").notice).toEqual({ kind: "error", text: "Nothing to commit: No changes to commit", place: "commit" });
    expect(agent("a1").busy).toBeNull();
  });

  it("fills the commit draft when the generated text arrives, and marks a failure", async () => {
    const t = native({ generate_commit_message: () => null });
    await useGitActions.getState().generateCommitMessage("a1");
    expect(agent("a1").commitDraft.generating).toBe(true);
    t.emit("agent-event", { agent_id: "other", event: { type: "CommitMessageGenerated", message: "Not mine" } });
    expect(agent("a1").commitDraft.generating).toBe(true);
    t.emit("agent-event", { agent_id: "a1", event: { type: "CommitMessageGenerated", message: "Add parser" } });
    expect(agent("a1").commitDraft).toEqual({ generating: false, text: "Add parser", failed: false });

    await useGitActions.getState().generateMergeMessage("a1");
    t.emit("agent-event", { agent_id: "a1", event: { type: "MergeMessageFailed" } });
    expect(agent("a1").mergeDraft).toEqual({ generating: false, text: null, failed: true });

    // The agent program's own reason travels with the failure.
    await useGitActions.getState().generateCommitMessage("a1");
    t.emit("agent-event", { agent_id: "a1", event: { type: "CommitMessageFailed", reason: "Not logged in · Please run /login" } });
    expect(agent("a1").commitDraft).toEqual({
      generating: false,
      text: "Add parser",
      failed: true,
      reason: "Not logged in · Please run /login",
    });
  });

  it("keeps merge conflicts, then clears them on abort and reports a stash that did not come back", async () => {
    const t = native({
      merge_agent: () => ({
        success: false,
        commit_hash: null,
        conflicts: [{ file_path: "a.txt", conflict_type: "BothModified" }],
        error: null,
      }),
      abort_merge: () => ({ stash_warning: "kept as stash@{0}" }),
    });
    const r = await useGitActions.getState().merge("a1", "MergeCommit", null);
    expect(r?.success).toBe(false);
    expect(t.invokes("merge_agent")[0].args).toEqual({ agentId: "a1", strategy: "MergeCommit", message: null });
    expect(agent("a1").conflicts).toHaveLength(1);
    expect(agent("a1").notice?.text).toBe("Merge stopped with 1 conflicted file");

    await useGitActions.getState().abortMerge("a1");
    expect(agent("a1").conflicts).toBeNull();
    expect(agent("a1").notice).toEqual({ kind: "warning", text: "kept as stash@{0}", place: "merge" });
  });

  it("follows the batch merge's progress and result", async () => {
    let finish: (v: unknown) => void = () => {};
    const t = new MemoryTransport();
    t.onSend = (m) => {
      if (m.kind === "invoke" && m.cmd === "merge_all_safe") finish = (v) => t.resolve(m.id, v);
    };
    setTransport(t);
    const done = useGitActions.getState().mergeAll();
    expect(useGitActions.getState().batch.running).toBe(true);
    t.emit("merge-progress", { current: 1, total: 3, agent_name: "First" });
    expect(useGitActions.getState().batch.progress).toEqual({ current: 1, total: 3, agent_name: "First" });
    finish({ merged: ["a"], failed: [["b", "Second has merge conflicts"]], skipped: [["c", "Skipped due to prior conflict (Third)"]] });
    await done;
    const b = useGitActions.getState().batch;
    expect(b.running).toBe(false);
    expect(b.result?.failed[0][1]).toBe("Second has merge conflicts");
  });

  it("reports push and pull outcomes per workspace", async () => {
    native({
      push_branch: (a) => ({ success: false, remote: "origin", branch: String(a.branch), error: "! [rejected] main (fetch first)" }),
      pull_branch: () => ({ success: false, conflicts: [{ file_path: "README.md", conflict_type: "BothModified" }], error: null }),
      abort_pull: () => null,
    });
    const s = useGitActions.getState();
    await s.push("/ws", "main");
    expect(useGitActions.getState().workspaces["/ws"].notice).toEqual({ kind: "error", text: "! [rejected] main (fetch first)" });
    await s.pull("/ws");
    expect(useGitActions.getState().workspaces["/ws"].conflicts).toHaveLength(1);
    await s.abortPull("/ws");
    expect(useGitActions.getState().workspaces["/ws"].conflicts).toBeNull();
    expect(useGitActions.getState().workspaces["/ws"].notice?.text).toBe("Pull aborted");
  });

  it("takes the live status from git-status-changed", () => {
    const t = native({});
    t.emit("git-status-changed", { id: "a1", name: "A", git_status: "Merged", commit_hash: "h" });
    expect(agent("a1").info?.git_status).toBe("Merged");
  });

  it("drops the conflicts of a stopped merge once the repository says it is over", () => {
    const t = native({});
    const conflicts = [{ file_path: "a.txt", conflict_type: "BothModified" }];
    t.emit("merge-conflict", { agent_id: "a1", conflicts });
    t.emit("git-status-changed", { id: "a1", name: "A", git_status: "Conflicted", commit_hash: null });
    expect(agent("a1").conflicts).toEqual(conflicts);
    t.emit("git-status-changed", { id: "a1", name: "A", git_status: "Merged", commit_hash: null });
    expect(agent("a1").conflicts).toBeNull();
  });

  it("says where the edits are when a merge was settled, and from which branch a merge switched", async () => {
    const t = native({
      merge_agent: () => ({
        success: true,
        commit_hash: "abc1234",
        conflicts: null,
        error: null,
        branch_note: "The workspace was switched from branch keep to branch main for the merge, and stays there.",
      }),
    });
    t.emit("merge-settled", { agent_id: "a1", stash_warning: "Your edits are kept in the stash" });
    expect(agent("a1").notice).toEqual({ kind: "warning", text: "Your edits are kept in the stash", place: "merge" });
    await useGitActions.getState().merge("a1", "Squash", "m");
    expect(agent("a1").notice?.text).toBe(
      "Merged as abc1234 — The workspace was switched from branch keep to branch main for the merge, and stays there.",
    );
  });
});
