import { create } from "zustand";
import { listen } from "../bridge";
import * as api from "../api/hooks";
import type { HookDecision, HookPending, HookRunOutcome } from "../api/hooks";

// Setup hooks waiting for the user's consent, one dialog at a time.

export interface HookRun {
  pending: HookPending;
  outcome: HookRunOutcome | null;
  error: string | null;
}

interface HooksState {
  queue: HookPending[];
  busy: boolean;
  // What the last decision ran (or failed to run); shown until dismissed.
  runs: HookRun[];
  error: string | null;
  decide(decision: HookDecision): Promise<void>;
  // Leaves the question open: nothing is stored and the hook does not run.
  postpone(): void;
  dismissRuns(): void;
}

const sameScript = (a: HookPending, b: HookPending) => a.source_path === b.source_path && a.rel_path === b.rel_path && a.hash === b.hash;

async function run(p: HookPending): Promise<HookRun> {
  try {
    return { pending: p, outcome: await api.executeAssetHook(p.source_path, p.worktree_path), error: null };
  } catch (e) {
    return { pending: p, outcome: null, error: String(e) };
  }
}

export const useHooks = create<HooksState>((set, get) => ({
  queue: [],
  busy: false,
  runs: [],
  error: null,

  async decide(decision) {
    const head = get().queue[0];
    if (!head || get().busy) return;
    set({ busy: true, error: null });
    try {
      await api.saveHookConsent(head.source_path, head.rel_path, head.hash, decision);
    } catch (e) {
      // Nothing was stored: the question stays.
      set({ busy: false, error: String(e) });
      return;
    }
    const rest = get().queue.slice(1);
    let covered: HookPending[] = [];
    let remaining = rest;
    if (decision === "deny") {
      // A denial covers every version of that script in that repository.
      remaining = rest.filter((p) => !(p.source_path === head.source_path && p.rel_path === head.rel_path));
    } else if (decision === "allow_always") {
      covered = rest.filter((p) => sameScript(p, head));
      remaining = rest.filter((p) => !sameScript(p, head));
    }
    set({ queue: remaining });
    const runs: HookRun[] = [];
    if (decision !== "deny") {
      for (const p of [head, ...covered]) runs.push(await run(p));
    }
    set((s) => ({ busy: false, runs: [...s.runs, ...runs] }));
  },

  postpone() {
    if (get().busy) return;
    set((s) => ({ queue: s.queue.slice(1), error: null }));
  },

  dismissRuns() {
    set({ runs: [] });
  },
}));

export function startHookEvents(): () => void {
  return listen<HookPending>("vorn:hook-pending", (p) => {
    if (!p || typeof p.source_path !== "string" || typeof p.hash !== "string") return;
    useHooks.setState((s) => ({ queue: [...s.queue, p] }));
  });
}
