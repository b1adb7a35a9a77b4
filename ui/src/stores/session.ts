import { create } from "zustand";
import * as agentsApi from "../api/agents";
import * as api from "../api/session";
import type { PersistedAgent, SessionData } from "../api/session";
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

// What of the saved session could not be read. `blocked`: the file is still in place and
// is not saved over until the user says so.
export interface SessionDamage {
  text: string;
  blocked: boolean;
}

interface SessionState {
  // Set once the saved session was read (or found missing): saving before that would
  // overwrite it with an empty list.
  restored: boolean;
  error: string | null;
  damage: SessionDamage | null;
  restore(): Promise<void>;
  persist(): Promise<void>;
  // The user's word: save over a file that could not be read.
  saveOverDamaged(): Promise<void>;
  dismissDamage(): void;
}

// Where the native side put a file it could not read.
const KEPT_ASIDE = "The unreadable file was kept as ";

export function damageOf(data: SessionData | null, error: string | null): SessionDamage | null {
  if (error !== null) {
    if (error.includes("No session file found")) return null;
    if (error.includes(KEPT_ASIDE)) return { text: `The saved session could not be read. ${error}`, blocked: false };
    return {
      text: `The saved session could not be read and is not saved over until you choose to. ${error}`,
      blocked: true,
    };
  }
  const d = data?.damaged;
  if (!d || !Array.isArray(d.problems) || d.problems.length === 0) return null;
  return {
    text: `Part of the saved session could not be read and was left out: ${d.problems.join("; ")}. ${KEPT_ASIDE}${d.kept_as}.`,
    blocked: false,
  };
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
  damage: null,

  async restore() {
    let live: agentsApi.AgentInfo[] = [];
    try {
      live = await agentsApi.getAgents();
    } catch (e) {
      console.warn("get_agents failed", e);
    }
    let saved: PersistedAgent[] = [];
    let order: string[] = [];
    let damage: SessionDamage | null = null;
    try {
      const data = await api.restoreSession();
      saved = Array.isArray(data?.agents) ? data.agents : [];
      order = Array.isArray(data?.workspace_order) ? data.workspace_order : [];
      damage = damageOf(data, null);
    } catch (e) {
      const msg = String(e);
      damage = damageOf(null, msg);
    }
    if (saved.length === 0 && order.length === 0 && live.length === 0) {
      // A first start: offer the workspaces opened before.
      order = usePreferences.getState().prefs.recentWorkspaces.slice(0, 5);
    }
    useAgents.getState().adopt(live, saved, order);
    set({ restored: true, error: damage?.text ?? null, damage });
  },

  persist() {
    if (!get().restored || get().damage?.blocked) return Promise.resolve();
    // One save at a time, in order: the save before closing waits for a running one.
    saves = saves.then(() => save(set));
    return saves;
  },

  saveOverDamaged() {
    set({ damage: null });
    return get().persist();
  },

  dismissDamage() {
    // A file still in place stays protected; only the message goes.
    const d = get().damage;
    if (d && !d.blocked) set({ damage: null });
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
  // A workspace opened or taken off the sidebar is saved at once: without an agent in it,
  // nothing else would bring it back after a reload.
  const offWorkspaces = useAgents.subscribe((s, prev) => {
    if (s.workspaces !== prev.workspaces) void useSession.getState().persist();
  });
  const offExit = registerBeforeExit(async () => {
    await useSession.getState().persist();
    // Saved first, then stopped: the worktrees stay so the agents can be resumed.
    await agentsApi.shutdownAgents(true);
  });
  return () => {
    stopped = true;
    clearInterval(timer);
    offWorkspaces();
    offExit();
  };
}
