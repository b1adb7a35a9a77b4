import { create } from "zustand";
import * as agentsApi from "../api/agents";
import * as api from "../api/session";
import type { PersistedAgent } from "../api/session";
import { registerBeforeExit } from "../closing";
import { joinSaved } from "../terminal/feed";
import { lastActivity, useAgents, type AgentEntry } from "./agents";
import { usePreferences } from "./preferences";

// Restores the last session at start and saves it while the interface runs.

// Terminal content kept per agent in the saved session.
export const SAVED_BUFFER_LIMIT = 256 * 1024;
const BUFFER_CHUNK = 64 * 1024;
export const PERSIST_INTERVAL_MS = 30_000;

const isHighSurrogate = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLowSurrogate = (c: number) => c >= 0xdc00 && c <= 0xdfff;

// The end of a text, at most `limit` code units, never starting inside a character.
export function keepEnd(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let start = text.length - limit;
  if (isLowSurrogate(text.charCodeAt(start))) start++;
  return text.slice(start);
}

// Chunks of at most `size` code units; a character is never split between two
// chunks (a lone half would not survive the trip through JSON).
export function splitText(text: string, size: number = BUFFER_CHUNK): string[] {
  const out: string[] = [];
  let i = 0;
  while (i < text.length) {
    let end = Math.min(i + size, text.length);
    if (end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) && end - 1 > i) end--;
    out.push(text.slice(i, end));
    i = end;
  }
  return out;
}

interface SessionState {
  // Set once the saved session was read (or found missing): saving before that would
  // overwrite it with an empty list.
  restored: boolean;
  error: string | null;
  restore(): Promise<void>;
  persist(): Promise<void>;
}

async function terminalText(e: AgentEntry): Promise<string> {
  let tail = "";
  try {
    tail = await agentsApi.getAgentTail(e.info.id);
  } catch {
    // The saved content is still worth keeping.
  }
  return keepEnd(joinSaved(e.savedBuffer, tail, e.savedFromRunning), SAVED_BUFFER_LIMIT);
}

export const useSession = create<SessionState>((set, get) => ({
  restored: false,
  error: null,

  async restore() {
    let live: agentsApi.AgentInfo[] = [];
    try {
      live = await agentsApi.getAgents();
    } catch (e) {
      console.warn("get_agents failed", e);
    }
    let saved: PersistedAgent[] = [];
    let order: string[] = [];
    let error: string | null = null;
    try {
      const data = await api.restoreSession();
      saved = Array.isArray(data?.agents) ? data.agents : [];
      order = Array.isArray(data?.workspace_order) ? data.workspace_order : [];
    } catch (e) {
      const msg = String(e);
      if (!msg.includes("No session file found")) error = msg;
    }
    if (saved.length === 0 && order.length === 0 && live.length === 0) {
      // A first start: offer the workspaces opened before.
      order = usePreferences.getState().prefs.recentWorkspaces.slice(0, 5);
    }
    useAgents.getState().adopt(live, saved, order);
    set({ restored: true, error });
  },

  persist() {
    if (!get().restored) return Promise.resolve();
    // One save at a time, in order: the save before closing waits for a running one.
    saves = saves.then(() => save(set));
    return saves;
  },
}));

let saves: Promise<void> = Promise.resolve();

async function save(set: (p: Partial<SessionState>) => void): Promise<void> {
  try {
    const s = useAgents.getState();
    const titles: Record<string, string> = {};
    const buffers: Record<string, string[]> = {};
    const activity: Record<string, number> = {};
    const history: Record<string, string[]> = {};
    const taskStarted: Record<string, number> = {};
    const extraAgents: PersistedAgent[] = [];
    for (const id of s.order) {
      const e = s.agents[id];
      if (!e) continue;
      const buffer = splitText(await terminalText(e));
      const at = lastActivity.get(id) ?? e.persisted?.last_activity_at ?? null;
      if (e.live) {
        if (e.title) titles[id] = e.title;
        buffers[id] = buffer;
        if (at !== null) activity[id] = at;
        // Kept from the saved record: this interface keeps no history of its own.
        if (e.persisted?.user_input_history?.length) history[id] = e.persisted.user_input_history;
        if (typeof e.persisted?.task_started_at === "number") taskStarted[id] = e.persisted.task_started_at;
      } else {
        extraAgents.push({
          info: e.info,
          pid: null,
          title: e.title,
          terminal_buffer: buffer,
          last_activity_at: at,
          user_input_history: e.persisted?.user_input_history ?? [],
          task_started_at: e.persisted?.task_started_at ?? null,
        });
      }
    }
    await api.persistSession({
      titles,
      buffers,
      extraAgents,
      workspaceOrder: [...s.workspaces],
      lastActivityAt: activity,
      userInputHistory: history,
      taskStartedAt: taskStarted,
    });
    set({ error: null });
  } catch (e) {
    set({ error: String(e) });
  }
}

// Restores, then saves every interval and once more before the window closes.
export function startSession(intervalMs = PERSIST_INTERVAL_MS): () => void {
  let stopped = false;
  void useSession
    .getState()
    .restore()
    .then(() => {
      if (!stopped) void useSession.getState().persist();
    });
  const timer = setInterval(() => void useSession.getState().persist(), intervalMs);
  const offExit = registerBeforeExit(async () => {
    await useSession.getState().persist();
    // Saved first, then stopped: the worktrees stay so the agents can be resumed.
    await agentsApi.shutdownAgents(true);
  });
  return () => {
    stopped = true;
    clearInterval(timer);
    offExit();
  };
}
