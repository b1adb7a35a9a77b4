import { MemoryTransport, setTransport, type PageMessage } from "../src/bridge";
import type { AgentEntry } from "../src/stores/agents";

export type Handler = (args: Record<string, unknown>) => unknown;
// A handler answering this holds the call until the test answers it itself.
export const HOLD = Symbol("hold");

// A native side with a handler per command; a thrown text becomes the command's error.
export function fakeNative(handlers: Record<string, Handler>): MemoryTransport {
  const t = new MemoryTransport();
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const h = handlers[m.cmd];
    if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
    try {
      const v = h(m.args);
      if (v !== HOLD) tr.resolve(m.id, v);
    } catch (e) {
      tr.fail(m.id, String(e));
    }
  };
  setTransport(t);
  return t;
}

// Lets answered promises and the work after them run.
export const settle = () => new Promise<void>((r) => setTimeout(r, 0));

export function agentInfo(id: string, over: Record<string, unknown> = {}) {
  return {
    id,
    name: `Agent ${id}`,
    state: { type: "Init" },
    agent_type: "ClaudeCode",
    workspace_path: "/repo",
    worktree_path: `/repo/.worktrees/vorn/${id}`,
    started_at: "2026-01-02T12:00:00Z",
    files_changed: 0,
    source_branch: "main",
    worktree_branch: `vorn/${id}`,
    git_status: "None",
    commit_hash: null,
    pr_url: null,
    pre_merge_hash: null,
    merge_timestamp: null,
    post_merge_worktree_hash: null,
    ...over,
  } as const;
}

// The store's entry of agent "a1", running or not.
export function agentEntry(live: boolean): AgentEntry {
  return {
    info: agentInfo("a1") as never,
    live,
    restored: false,
    epoch: 1,
    title: null,
    savedBuffer: "",
    savedFromRunning: false,
    persisted: null,
    busy: null,
    notice: null,
  };
}
