import { create } from "zustand";
import { invoke, listen } from "../bridge";
import {
  convertLinkToCopy,
  getTrackedSymlinks,
  startWriteWatcher,
  stopWriteWatcher,
  WRITE_THROUGH_EVENT,
  type WriteThroughEvent,
} from "../api/assetLinks";

export interface WriteThroughNotice extends WriteThroughEvent {
  worktreePath: string;
  // True when the changed path is itself a linked file, which a private copy
  // can replace; a file below a linked folder cannot be split off that way.
  convertible: boolean;
}

interface WriteThroughState {
  // Watched worktrees by watcher key (the agent id).
  watched: Record<string, string>;
  notices: WriteThroughNotice[];
  error: string | null;
  watch(key: string, worktreePath: string): Promise<void>;
  unwatch(key: string): Promise<void>;
  receive(e: WriteThroughEvent): Promise<void>;
  makePrivateCopy(key: string): Promise<boolean>;
  dismiss(key: string): void;
}

function withoutNotice(list: WriteThroughNotice[], key: string) {
  return list.filter((n) => n.key !== key);
}

export const useWriteThrough = create<WriteThroughState>((set, get) => ({
  watched: {},
  notices: [],
  error: null,
  async watch(key, worktreePath) {
    set({ watched: { ...get().watched, [key]: worktreePath } });
    try {
      await startWriteWatcher(key, worktreePath);
    } catch (e) {
      console.warn("write-through watcher not started", e);
    }
  },
  async unwatch(key) {
    const { [key]: _gone, ...watched } = get().watched;
    set({ watched, notices: withoutNotice(get().notices, key) });
    try {
      await stopWriteWatcher(key);
    } catch (e) {
      console.warn("write-through watcher not stopped", e);
    }
  },
  async receive(e) {
    const worktreePath = get().watched[e.key];
    if (worktreePath === undefined) return;
    let convertible = false;
    try {
      convertible = (await getTrackedSymlinks(worktreePath)).includes(e.rel_path);
    } catch {
      convertible = false;
    }
    const notice: WriteThroughNotice = { ...e, worktreePath, convertible };
    set({ notices: [...withoutNotice(get().notices, e.key), notice] });
  },
  async makePrivateCopy(key) {
    const n = get().notices.find((x) => x.key === key);
    if (!n || !n.convertible) return false;
    set({ error: null });
    try {
      await convertLinkToCopy(n.worktreePath, n.rel_path);
    } catch (e) {
      set({ error: String(e) });
      return false;
    }
    set({ notices: withoutNotice(get().notices, key) });
    // A watcher reports once; start it again for the links that remain.
    if (get().watched[key] !== undefined) await get().watch(key, n.worktreePath);
    return true;
  },
  dismiss(key) {
    set({ notices: withoutNotice(get().notices, key) });
  },
}));

interface AgentInfoLike {
  id?: unknown;
  worktree_path?: unknown;
}

function watchAgent(a: AgentInfoLike | null | undefined) {
  if (a && typeof a.id === "string" && typeof a.worktree_path === "string" && a.worktree_path !== "") {
    void useWriteThrough.getState().watch(a.id, a.worktree_path);
  }
}

// Every agent with a worktree gets a watcher, also those running before this
// page loaded (a new start replaces the old watcher); removal stops it.
export function startWriteThroughEvents(): () => void {
  invoke<AgentInfoLike[]>("get_agents").then(
    (agents) => (Array.isArray(agents) ? agents : []).forEach(watchAgent),
    () => undefined,
  );
  const offs = [
    listen<WriteThroughEvent>(WRITE_THROUGH_EVENT, (e) => {
      if (e && typeof e.key === "string" && typeof e.rel_path === "string") void useWriteThrough.getState().receive(e);
    }),
    listen<AgentInfoLike>("agent-spawned", watchAgent),
    listen<{ agent_id?: unknown }>("agent-removed", (p) => {
      if (p && typeof p.agent_id === "string" && useWriteThrough.getState().watched[p.agent_id] !== undefined) {
        void useWriteThrough.getState().unwatch(p.agent_id);
      }
    }),
  ];
  return () => offs.forEach((off) => off());
}

export function resetWriteThroughForTests(): void {
  useWriteThrough.setState({ watched: {}, notices: [], error: null });
}
