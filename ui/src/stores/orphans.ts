import { create } from "zustand";
import { invoke } from "../bridge";
import { canResume, type AgentKind } from "../agentCatalog";
import { cleanupOrphanWorktrees, cleanupSingleOrphanWorktree, type RecoverableWorktree } from "../api/worktrees";

// Worktrees that must survive a scan although no running agent owns them yet
// (for instance agents of the saved session that are about to be resumed).
type ProtectedProvider = () => string[];
const protectors = new Set<ProtectedProvider>();

export function registerProtectedWorktrees(provider: ProtectedProvider): () => void {
  protectors.add(provider);
  return () => {
    protectors.delete(provider);
  };
}

interface AgentRecord {
  id: string;
  worktree_path: string | null;
}

export interface ResumeOptions {
  agentType: AgentKind;
  extraArgsRaw?: string | null;
}

interface OrphansState {
  recoverable: RecoverableWorktree[];
  deletedCount: number;
  scanning: boolean;
  busy: Record<string, boolean>;
  error: string | null;
  scan(workspacePaths: string[]): Promise<void>;
  discard(w: RecoverableWorktree): Promise<boolean>;
  resume(w: RecoverableWorktree, opts: ResumeOptions): Promise<boolean>;
  // Hides the list until the next scan; the worktrees stay.
  dismiss(): void;
}

function without(list: RecoverableWorktree[], path: string): RecoverableWorktree[] {
  return list.filter((w) => w.worktree_path !== path);
}

export const useOrphans = create<OrphansState>((set, get) => ({
  recoverable: [],
  deletedCount: 0,
  scanning: false,
  busy: {},
  error: null,
  async scan(workspacePaths) {
    const workspaces = [...new Set(workspacePaths.filter((p) => p.trim() !== ""))];
    if (workspaces.length === 0 || get().scanning) return;
    set({ scanning: true, error: null });
    // The native side protects its own live agents; the ids are for its log.
    let agents: AgentRecord[] = [];
    try {
      agents = await invoke<AgentRecord[]>("get_agents");
    } catch {
      agents = [];
    }
    const protectedPaths = new Set<string>();
    for (const a of agents) if (a.worktree_path) protectedPaths.add(a.worktree_path);
    for (const p of protectors) for (const path of p()) protectedPaths.add(path);
    try {
      const result = await cleanupOrphanWorktrees(
        workspaces,
        agents.map((a) => a.id),
        [...protectedPaths],
      );
      const recoverable = result.recoverable.filter((w) => !protectedPaths.has(w.worktree_path));
      set({ recoverable, deletedCount: result.deleted_count, scanning: false });
    } catch (e) {
      set({ scanning: false, error: String(e) });
    }
  },
  dismiss() {
    set({ recoverable: [], error: null });
  },
  async discard(w) {
    set({ busy: { ...get().busy, [w.worktree_path]: true }, error: null });
    try {
      await cleanupSingleOrphanWorktree(w.workspace_path, w.worktree_path);
      set({ recoverable: without(get().recoverable, w.worktree_path) });
      return true;
    } catch (e) {
      set({ error: String(e) });
      return false;
    } finally {
      set({ busy: { ...get().busy, [w.worktree_path]: false } });
    }
  },
  async resume(w, opts) {
    set({ busy: { ...get().busy, [w.worktree_path]: true }, error: null });
    try {
      await invoke("spawn_agent", {
        workspace: w.workspace_path,
        instruction: "",
        name: w.animal_slug,
        agentType: opts.agentType,
        resume: canResume(opts.agentType),
        worktreePath: w.worktree_path,
        reservedAnimal: w.animal_slug,
        extraArgsRaw: opts.extraArgsRaw ?? null,
      });
      set({ recoverable: without(get().recoverable, w.worktree_path) });
      return true;
    } catch (e) {
      set({ error: String(e) });
      return false;
    } finally {
      set({ busy: { ...get().busy, [w.worktree_path]: false } });
    }
  },
}));

export function resetOrphansForTests(): void {
  protectors.clear();
  useOrphans.setState({ recoverable: [], deletedCount: 0, scanning: false, busy: {}, error: null });
}
