import { create } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { listen } from "../bridge";
import * as api from "../api/agents";
import type { AgentInfo, SpawnFailed, SpawnPhase, SpawnProgress } from "../api/agents";
import type { AgentKind } from "../api/preferences";
import { canResume } from "../agentCatalog";
import type { PersistedAgent } from "../api/session";
import { usePreferences } from "./preferences";
import { useLayout } from "./layout";
import { useAttention } from "./attention";
import { cleanupSingleOrphanWorktree } from "../api/worktrees";
import { useChanges } from "./changes";

// The agents the user works with: the running ones, the ones stopped in this run and
// the ones of the saved session that can be started again, grouped by workspace.

export interface AgentEntry {
  info: AgentInfo;
  // In the native agent list (started and not stopped or removed).
  live: boolean;
  // Known only from the saved session and not started in this run.
  restored: boolean;
  // Grows with every successful start, so a terminal knows to load anew.
  epoch: number;
  title: string | null;
  // Terminal content from the saved session, shown before the new output.
  savedBuffer: string;
  // The saved content came from the program that still runs (the page was loaded
  // again), so the native buffer repeats its end.
  savedFromRunning: boolean;
  // The saved record, for the fields this interface does not change.
  persisted: PersistedAgent | null;
  busy: string | null;
  notice: string | null;
}

export interface PendingSpawn {
  agentId: string;
  name: string;
  workspace: string | null;
  kind: AgentKind;
  phase: SpawnPhase | "reserving";
}

export interface SpawnFailure {
  agentId: string;
  name: string;
  workspace: string | null;
  error: string;
}

export interface AgentsState {
  agents: Record<string, AgentEntry>;
  order: string[];
  selectedId: string | null;
  pending: Record<string, PendingSpawn>;
  failures: SpawnFailure[];
  // The sidebar's workspaces in their order.
  workspaces: string[];
  // Terminal size for new agents: the last size the agent terminal had.
  size: { cols: number; rows: number };
  addWorkspace(path: string): void;
  removeWorkspace(path: string): void;
  start(kind: AgentKind, workspace: string | null, opts?: { select?: boolean }): Promise<string | null>;
  restart(id: string): Promise<boolean>;
  stop(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  // `reveal`: bring the agents panel forward (not when the selection is only brought back).
  select(id: string | null, reveal?: boolean): void;
  stopWorkspace(workspace: string | null): Promise<void>;
  restartWorkspace(workspace: string | null): Promise<void>;
  dismissFailure(agentId: string): void;
  clearNotice(id: string): void;
  setSize(cols: number, rows: number): void;
  // Fills the list from the native side and the saved session.
  adopt(live: AgentInfo[], saved: PersistedAgent[], workspaceOrder: string[]): void;
}

function uuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function newEntry(info: AgentInfo, live: boolean): AgentEntry {
  return {
    info,
    live,
    restored: false,
    epoch: live ? 1 : 0,
    title: null,
    savedBuffer: "",
    savedFromRunning: false,
    persisted: null,
    busy: null,
    notice: null,
  };
}

function extraArgs(kind: AgentKind): string | null {
  const v = usePreferences.getState().prefs.agentExtraArgs?.[kind];
  return typeof v === "string" ? v : null;
}

function text(e: unknown): string {
  return typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
}

// An agent whose program has ended (or that does not run at all) can be started again.
export function canRestart(e: AgentEntry): boolean {
  return !e.live || e.info.state.type !== "Init";
}

export function isRunning(e: AgentEntry): boolean {
  return e.live && e.info.state.type === "Init";
}

// An agent that works directly in a user's repository rather than in a worktree of its own
// (a conflict resolver): the repository is its folder, and nothing of it is deleted with it.
export function worksInRepository(info: Pick<AgentInfo, "workspace_path" | "worktree_path">): boolean {
  return !info.workspace_path && !!info.worktree_path && !info.worktree_path.includes("vorn-free-");
}

// The workspace an agent belongs to, null for a free agent.
export function agentWorkspace(info: Pick<AgentInfo, "workspace_path" | "worktree_path">): string | null {
  return info.workspace_path ?? (worksInRepository(info) ? info.worktree_path : null);
}

export function agentsOf(s: Pick<AgentsState, "agents" | "order">, workspace: string | null): AgentEntry[] {
  return s.order.map((id) => s.agents[id]).filter((e) => e && agentWorkspace(e.info) === workspace);
}

export const useAgents = create<AgentsState>((set, get) => {
  const patch = (id: string, p: Partial<AgentEntry>) =>
    set((s) => (s.agents[id] ? { agents: { ...s.agents, [id]: { ...s.agents[id], ...p } } } : {}));

  const clearPending = (id: string) =>
    set((s) => {
      if (!s.pending[id]) return {};
      const pending = { ...s.pending };
      delete pending[id];
      return { pending };
    });

  const addFailure = (f: SpawnFailure) => set((s) => ({ failures: [...s.failures.filter((x) => x.agentId !== f.agentId), f] }));

  // Runs one spawn request and records its outcome; the events may have said it already.
  async function spawn(p: PendingSpawn, req: api.SpawnRequest): Promise<AgentInfo | null> {
    set((s) => ({ pending: { ...s.pending, [p.agentId]: p }, failures: s.failures.filter((f) => f.agentId !== p.agentId) }));
    try {
      const info = await api.spawnAgent(req);
      clearPending(p.agentId);
      applySpawned(info);
      return info;
    } catch (e) {
      clearPending(p.agentId);
      addFailure({ agentId: p.agentId, name: p.name, workspace: p.workspace, error: text(e) });
      return null;
    }
  }

  return {
    agents: {},
    order: [],
    selectedId: null,
    pending: {},
    failures: [],
    workspaces: [],
    size: { cols: 120, rows: 30 },

    addWorkspace(path) {
      if (!path) return;
      set((s) => (s.workspaces.includes(path) ? {} : { workspaces: [...s.workspaces, path] }));
    },

    removeWorkspace(path) {
      set((s) => ({ workspaces: s.workspaces.filter((w) => w !== path) }));
    },

    async start(kind, workspace, opts = {}) {
      const agentId = uuid();
      const p: PendingSpawn = { agentId, name: "", workspace, kind, phase: "reserving" };
      set((s) => ({ pending: { ...s.pending, [agentId]: p } }));
      if (workspace) get().addWorkspace(workspace);
      let name = "Agent";
      let animal: string | null = null;
      try {
        const r = await api.reserveAgentName(workspace);
        name = r.display_name;
        animal = r.animal;
      } catch (e) {
        // The name is a proposal; the worktree still gets one of its own.
        console.warn("reserve_agent_name failed", e);
      }
      const { cols, rows } = get().size;
      const info = await spawn(
        { ...p, name, phase: workspace ? "creating_worktree" : "spawning_process" },
        {
          workspace,
          instruction: "",
          name,
          agentType: kind,
          agentId,
          reservedAnimal: animal,
          extraArgsRaw: extraArgs(kind),
          cols,
          rows,
        },
      );
      if (info && opts.select) get().select(info.id);
      return info ? info.id : null;
    },

    async restart(id) {
      const e = get().agents[id];
      if (!e || !canRestart(e) || get().pending[id]) return false;
      const info = e.info;
      const { cols, rows } = get().size;
      patch(id, { notice: null });
      const out = await spawn(
        { agentId: id, name: info.name, workspace: info.workspace_path, kind: info.agent_type, phase: "spawning_process" },
        {
          workspace: info.workspace_path,
          instruction: "",
          name: info.name,
          agentType: info.agent_type,
          resume: canResume(info.agent_type),
          agentId: id,
          worktreePath: info.worktree_path,
          extraArgsRaw: extraArgs(info.agent_type),
          cols,
          rows,
        },
      );
      return out !== null;
    },

    async stop(id) {
      const e = get().agents[id];
      if (!e || !e.live || e.busy) return;
      patch(id, { busy: "Stopping…", notice: null });
      try {
        await api.stopAgent(id);
        patch(id, { busy: null, live: false });
      } catch (err) {
        patch(id, { busy: null, notice: text(err) });
      }
    },

    async remove(id) {
      const e = get().agents[id];
      if (!e || e.busy) return;
      patch(id, { busy: "Removing…", notice: null });
      try {
        await api.removeAgent(id);
      } catch (err) {
        const msg = text(err);
        // An agent stopped in this run is no longer known to the native side unless the
        // saved session holds it, and its worktree and branch were left in place: remove
        // them as the user asked, or say why not.
        if (!(e.live === false && /not found/i.test(msg))) {
          patch(id, { busy: null, notice: msg });
          return;
        }
        const { worktree_path: worktree, workspace_path: workspace } = e.info;
        if (worktree && workspace) {
          try {
            await cleanupSingleOrphanWorktree(workspace, worktree);
          } catch (cleanupErr) {
            patch(id, { busy: null, notice: text(cleanupErr) });
            return;
          }
        }
      }
      useChanges.getState().forget(id);
      // Its changes and files panels would show what no longer exists.
      useLayout.getState().host?.closePanels?.(({ params }) => params.agentId === id);
      set((s) => {
        const agents = { ...s.agents };
        delete agents[id];
        return {
          agents,
          order: s.order.filter((x) => x !== id),
          selectedId: s.selectedId === id ? null : s.selectedId,
        };
      });
    },

    select(id, reveal = true) {
      // The agent's terminal is in the agents panel: bring it forward, or back if closed.
      if (id && reveal) useLayout.getState().host?.openPanel?.({ id: "agents", component: "agents", title: "Agents" });
      if (get().selectedId === id) return;
      set({ selectedId: id });
      api.setSelectedAgent(id).catch((e) => console.warn("set_selected_agent failed", e));
    },

    async stopWorkspace(workspace) {
      for (const e of agentsOf(get(), workspace)) if (e.live) await get().stop(e.info.id);
    },

    async restartWorkspace(workspace) {
      for (const e of agentsOf(get(), workspace)) if (canRestart(e)) await get().restart(e.info.id);
    },

    dismissFailure(agentId) {
      set((s) => ({ failures: s.failures.filter((f) => f.agentId !== agentId) }));
    },

    clearNotice(id) {
      patch(id, { notice: null });
    },

    setSize(cols, rows) {
      if (cols > 0 && rows > 0) set({ size: { cols, rows } });
    },

    adopt(live, saved, workspaceOrder) {
      set((s) => {
        const agents = { ...s.agents };
        const order = [...s.order];
        const add = (id: string, e: AgentEntry) => {
          if (!agents[id]) order.push(id);
          agents[id] = e;
        };
        for (const info of live) add(info.id, { ...(agents[info.id] ?? newEntry(info, true)), info, live: true });
        const seen = new Set<string>();
        for (const rec of saved) {
          const id = rec?.info?.id;
          if (typeof id !== "string" || seen.has(id)) continue;
          seen.add(id);
          const buffer = Array.isArray(rec.terminal_buffer) ? rec.terminal_buffer.join("") : "";
          const old = agents[id];
          if (old?.live) {
            agents[id] = { ...old, title: old.title ?? rec.title ?? null, savedBuffer: buffer, savedFromRunning: true, persisted: rec };
          } else {
            // A saved agent does not run until it is started again.
            const info: AgentInfo = { ...rec.info, state: rec.info.state?.type === "Error" ? rec.info.state : { type: "Idle" } };
            add(id, { ...newEntry(info, false), restored: true, title: rec.title ?? null, savedBuffer: buffer, persisted: rec });
          }
        }
        const workspaces = [...s.workspaces];
        const addWs = (w: string | null | undefined) => {
          if (w && !workspaces.includes(w)) workspaces.push(w);
        };
        workspaceOrder.forEach(addWs);
        order.forEach((id) => addWs(agentWorkspace(agents[id].info)));
        return { agents, order, workspaces };
      });
    },
  };
});

// A started agent, announced by its event and by the reply of its spawn; the second of
// the two changes nothing.
function applySpawned(info: AgentInfo): void {
  useAgents.setState((s) => {
    const old = s.agents[info.id];
    if (old?.live && old.info.started_at === info.started_at) return {};
    const entry: AgentEntry = old
      ? { ...old, info, live: true, restored: false, epoch: old.epoch + 1, busy: null, notice: null }
      : newEntry(info, true);
    const ws = agentWorkspace(info);
    return {
      agents: { ...s.agents, [info.id]: entry },
      order: old ? s.order : [...s.order, info.id],
      workspaces: ws && !s.workspaces.includes(ws) ? [...s.workspaces, ws] : s.workspaces,
    };
  });
}

// Native events that change the list.
export function startAgentEvents(): () => void {
  const st = () => useAgents.getState();
  let correcting = false;
  // Quiet agents that printed again, told together a moment later: agents that start printing
  // at once then change the list, the counts and the tray once rather than once each.
  const speaking = new Set<string>();
  let speakTimer: ReturnType<typeof setTimeout> | null = null;
  const tellSpeaking = () => {
    speakTimer = null;
    const ids = [...speaking];
    speaking.clear();
    useQuiet.getState().setMany(ids, false);
  };
  const offs = [
    listen<AgentInfo>("agent-spawned", (info) => {
      if (!info || typeof info.id !== "string") return;
      const s = st();
      if (s.pending[info.id]) {
        const pending = { ...s.pending };
        delete pending[info.id];
        useAgents.setState({ pending });
      }
      applySpawned(info);
    }),
    listen<AgentInfo>("agent-state-changed", (info) => {
      const e = info && st().agents[info.id];
      if (!e) return;
      // The reader's record at the end of output leaves the git fields empty; keep ours.
      useAgents.setState((s) => ({
        agents: {
          ...s.agents,
          [info.id]: { ...e, info: { ...e.info, state: info.state, files_changed: info.files_changed ?? e.info.files_changed } },
        },
      }));
    }),
    listen<AgentInfo>("git-status-changed", (info) => {
      const e = info && st().agents[info.id];
      if (!e) return;
      useAgents.setState((s) => ({ agents: { ...s.agents, [info.id]: { ...e, info: { ...info, state: e.info.state } } } }));
    }),
    listen<{ agent_id: string }>("agent-removed", (p) => {
      const e = p && st().agents[p.agent_id];
      if (!e) return;
      const state = e.info.state.type === "Init" ? ({ type: "Idle" } as const) : e.info.state;
      useAgents.setState((s) => ({ agents: { ...s.agents, [p.agent_id]: { ...e, live: false, info: { ...e.info, state } } } }));
    }),
    listen<SpawnProgress>("spawn-progress", (p) => {
      const cur = p && st().pending[p.agent_id];
      if (!cur) return;
      useAgents.setState((s) => ({ pending: { ...s.pending, [p.agent_id]: { ...cur, phase: p.phase } } }));
    }),
    listen<SpawnFailed>("agent-spawn-failed", (p) => {
      if (!p || typeof p.agent_id_attempted !== "string") return;
      const s = st();
      const pending = s.pending[p.agent_id_attempted];
      const known = s.agents[p.agent_id_attempted];
      const f: SpawnFailure = {
        agentId: p.agent_id_attempted,
        name: pending?.name || known?.info.name || "Agent",
        workspace: p.workspace ?? null,
        error: p.error,
      };
      useAgents.setState((cur) => ({ failures: [...cur.failures.filter((x) => x.agentId !== f.agentId), f] }));
    }),
    // The native side selects a started agent when none is selected, although this page may
    // show no terminal for it: say what is shown, so output nobody sees stops coming.
    listen<{ agent_id: string }>("agent-output", (p) => {
      if (!p || p.agent_id === st().selectedId || correcting) return;
      correcting = true;
      api
        .setSelectedAgent(st().selectedId)
        .catch((e) => console.warn("set_selected_agent failed", e))
        .finally(() => (correcting = false));
    }),
    listen<{ agent_id: string }>("agent-activity", (p) => {
      if (p && typeof p.agent_id === "string") {
        // The program drawing itself again at the size this page just gave it is not work.
        if (Date.now() - (pageResized.get(p.agent_id) ?? -Infinity) < REDRAW_GRACE_MS) return;
        lastActivity.set(p.agent_id, Date.now());
        if (useQuiet.getState().quiet[p.agent_id] && !speaking.has(p.agent_id)) {
          speaking.add(p.agent_id);
          speakTimer ??= setTimeout(tellSpeaking, SPEAKING_GATHER_MS);
        }
      }
    }),
  ];
  const timer = setInterval(() => markQuiet(Date.now()), 1000);
  return () => {
    clearInterval(timer);
    if (speakTimer !== null) clearTimeout(speakTimer);
    offs.forEach((off) => off());
  };
}

// When this page last resized each agent's terminal (milliseconds since the epoch).
const pageResized = new Map<string, number>();
// How long after such a resize the program's output is taken as its redraw, not activity.
export const REDRAW_GRACE_MS = 1000;

export function notePageResize(id: string, now = Date.now()): void {
  pageResized.set(id, now);
}

// An agent whose program runs but has printed nothing for this long waits for the user.
export const QUIET_AFTER_MS = 3000;
// How long quiet agents that print again are gathered before the list says so.
export const SPEAKING_GATHER_MS = 50;

// Which running agents are quiet. Apart from the agent list, and changed only when an agent
// goes quiet or speaks again, not with every chunk of output.
export const useQuiet = create<{
  quiet: Record<string, boolean>;
  set(id: string, quiet: boolean): void;
  // One change for several agents; none when nothing changes.
  setMany(ids: string[], quiet: boolean): void;
}>((set) => ({
  quiet: {},
  set: (id, quiet) => set((s) => ({ quiet: { ...s.quiet, [id]: quiet } })),
  setMany: (ids, quiet) =>
    set((s) => {
      const changed = ids.filter((id) => !!s.quiet[id] !== quiet);
      if (changed.length === 0) return s;
      const next = { ...s.quiet };
      for (const id of changed) next[id] = quiet;
      return { quiet: next };
    }),
}));

export function markQuiet(now: number): void {
  const s = useAgents.getState();
  const q = useQuiet.getState();
  const gone: string[] = [];
  for (const id of s.order) {
    const e = s.agents[id];
    if (!e || !isRunning(e) || q.quiet[id]) continue;
    const last = lastActivity.get(id);
    if (last === undefined || now - last >= QUIET_AFTER_MS) gone.push(id);
  }
  q.setMany(gone, true);
}

// When each agent last printed something (milliseconds since the epoch); saved with
// the session. Kept outside the store: it changes with every chunk of output.
export const lastActivity = new Map<string, number>();

// The name the interface shows for an agent: its inferred title, else its name.
export function agentName(e: AgentEntry): string {
  return e.title ?? e.info.name;
}

// Every known agent's shown name by id; re-renders only when a name changes.
export function useAgentNames(): Record<string, string> {
  return useAgents(useShallow((s) => Object.fromEntries(Object.values(s.agents).map((e) => [e.info.id, agentName(e)]))));
}

export function workspaceLabel(path: string | null): string {
  if (!path) return "No repository";
  return path.split(/[\\/]/).filter(Boolean).pop() ?? path;
}

export const PHASE_LABEL: Record<PendingSpawn["phase"], string> = {
  reserving: "Preparing…",
  wsl_starting: "Starting WSL…",
  creating_worktree: "Creating worktree…",
  spawning_process: "Starting process…",
};

// What an agent is doing, in the one set of words the row, the agent's header, the title
// bar, the status bar, the tray and the badge all use. `quiet`: the program runs but has
// printed nothing for a while, so it waits for the user.
export type AgentActivity = "working" | "ready" | "exited" | "error" | "stopped" | "saved";

export function agentActivity(e: AgentEntry, quiet: boolean): AgentActivity {
  if (e.restored) return "saved";
  const st = e.info.state;
  if (st.type === "Error") return "error";
  if (!e.live) return "stopped";
  if (st.type !== "Init") return "exited";
  return quiet ? "ready" : "working";
}

export type ActivityCounts = Record<AgentActivity, number> & { listed: number };

export function activityCounts(s: Pick<AgentsState, "agents" | "order">, quiet: Record<string, boolean>): ActivityCounts {
  const c: ActivityCounts = { listed: 0, working: 0, ready: 0, exited: 0, error: 0, stopped: 0, saved: 0 };
  for (const id of s.order) {
    const e = s.agents[id];
    if (!e) continue;
    c.listed++;
    c[agentActivity(e, !!quiet[id])]++;
  }
  return c;
}

// The order the counts are told in, each in the word its rows show.
export const ACTIVITY_ORDER: AgentActivity[] = ["working", "ready", "exited", "error", "stopped", "saved"];

export function useActivityCounts(): ActivityCounts {
  const quiet = useQuiet((s) => s.quiet);
  return useAgents(useShallow((s) => activityCounts(s, quiet)));
}

// "3 agents · 1 working · 1 ready · 1 stopped", for the title bar and the empty agent view.
export function activitySummary(c: ActivityCounts): string {
  if (c.listed === 0) return "No agents";
  const parts = [`${c.listed} agent${c.listed === 1 ? "" : "s"}`];
  for (const a of ACTIVITY_ORDER) if (c[a] > 0) parts.push(`${c[a]} ${a}`);
  return parts.join(" · ");
}

// The tray and the badge: `total` agents whose program runs, `ready` of them waiting for the user.
export function attentionCounts(c: ActivityCounts): { total: number; ready: number } {
  return { total: c.working + c.ready, ready: c.ready };
}

export function startAttentionReports(): () => void {
  const report = () => {
    const { total, ready } = attentionCounts(activityCounts(useAgents.getState(), useQuiet.getState().quiet));
    void useAttention.getState().report(total, ready, typeof document !== "undefined" && document.hasFocus());
  };
  report();
  const offAgents = useAgents.subscribe(report);
  const offQuiet = useQuiet.subscribe(report);
  return () => {
    offAgents();
    offQuiet();
  };
}
