import { create } from "zustand";
import { listen } from "../bridge";
import * as git from "../api/git";
import type { DiffResult, FileChange } from "../api/git";

// Every agent's changed files, as the source-control panel, the sidebar and the status
// bar show them. One record per agent id.

export interface ChangeCounts {
  files: number;
  insertions: number;
  deletions: number;
}

export interface ChangesState {
  byAgent: Record<string, DiffResult>;
  loading: boolean;
  error: string | null;
  agentErrors: Record<string, string>;
  refreshAll(): Promise<void>;
  refreshAgent(agentId: string): Promise<void>;
  // A removed agent's record goes; a read still under way for it is dropped.
  forget(agentId: string): void;
}

const forgotten = new Set<string>();

export const useChanges = create<ChangesState>((set) => ({
  byAgent: {},
  loading: false,
  error: null,
  agentErrors: {},
  async refreshAll() {
    set({ loading: true });
    try {
      const records = await git.getUnifiedDiff();
      const byAgent: Record<string, DiffResult> = {};
      for (const r of records) if (!forgotten.has(r.agent_id)) byAgent[r.agent_id] = r;
      set({ byAgent, loading: false, error: null });
    } catch (e) {
      set({ loading: false, error: String(e) });
    }
  },
  async refreshAgent(agentId) {
    try {
      const [uncommitted, branch] = await Promise.all([git.getDiff(agentId), git.getBranchDiff(agentId)]);
      const record: DiffResult = {
        ...uncommitted,
        changes: combineChanges(branch.changes, uncommitted.changes),
      };
      record.total_insertions = record.changes.reduce((n, c) => n + c.insertions, 0);
      record.total_deletions = record.changes.reduce((n, c) => n + c.deletions, 0);
      if (forgotten.has(agentId)) return;
      set((s) => {
        const agentErrors = { ...s.agentErrors };
        delete agentErrors[agentId];
        return { byAgent: { ...s.byAgent, [agentId]: record }, agentErrors };
      });
    } catch (e) {
      if (forgotten.has(agentId)) return;
      set((s) => ({ agentErrors: { ...s.agentErrors, [agentId]: String(e) } }));
    }
  },
  forget(agentId) {
    forgotten.add(agentId);
    set((s) => {
      const byAgent = { ...s.byAgent };
      const agentErrors = { ...s.agentErrors };
      delete byAgent[agentId];
      delete agentErrors[agentId];
      return { byAgent, agentErrors };
    });
  },
}));

// Committed entries first, marked committed unless the working tree changes them again;
// then the uncommitted entries not among them.
export function combineChanges(committed: FileChange[], uncommitted: FileChange[]): FileChange[] {
  const loose = new Set(uncommitted.map((c) => c.path));
  const inBranch = new Set(committed.map((c) => c.path));
  return [
    ...committed.map((c) => ({ ...c, committed: !loose.has(c.path) })),
    ...uncommitted.filter((c) => !inBranch.has(c.path)).map((c) => ({ ...c, committed: false })),
  ];
}

export function groupChanges(changes: FileChange[]): { uncommitted: FileChange[]; committed: FileChange[] } {
  return {
    uncommitted: changes.filter((c) => !c.committed),
    committed: changes.filter((c) => c.committed),
  };
}

export function countsOf(record: DiffResult | undefined): ChangeCounts {
  if (!record) return { files: 0, insertions: 0, deletions: 0 };
  return { files: record.changes.length, insertions: record.total_insertions, deletions: record.total_deletions };
}

export function totalCounts(byAgent: Record<string, DiffResult>): ChangeCounts {
  const total = { files: 0, insertions: 0, deletions: 0 };
  for (const r of Object.values(byAgent)) {
    const c = countsOf(r);
    total.files += c.files;
    total.insertions += c.insertions;
    total.deletions += c.deletions;
  }
  return total;
}

// A changed git state of an agent (commit, merge, undo) changes its file list.
export function startChangeEvents(): () => void {
  return listen<{ id?: string }>("git-status-changed", (info) => {
    if (info && typeof info.id === "string") void useChanges.getState().refreshAgent(info.id);
  });
}
