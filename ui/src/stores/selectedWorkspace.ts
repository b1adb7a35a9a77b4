import { create } from "zustand";
import { agentWorkspace, useAgents } from "./agents";
import { usePreferences } from "./preferences";

// The workspace the user last chose, by clicking its header or one of its agents. New
// agents, Ctrl+N and the status bar follow it.
interface SelectedWorkspaceState {
  path: string | null;
  select(path: string | null): void;
}

export const useSelectedWorkspace = create<SelectedWorkspaceState>((set) => ({
  path: null,
  select: (path) => set({ path }),
}));

// Choosing an agent chooses its workspace; a workspace taken off the sidebar is no longer chosen.
useAgents.subscribe((s, prev) => {
  if (s.selectedId !== prev.selectedId && s.selectedId) {
    const info = s.agents[s.selectedId]?.info;
    const ws = info ? agentWorkspace(info) : null;
    if (ws) useSelectedWorkspace.getState().select(ws);
  }
  const chosen = useSelectedWorkspace.getState().path;
  if (chosen && s.workspaces !== prev.workspaces && !s.workspaces.includes(chosen)) useSelectedWorkspace.getState().select(null);
});

// The workspace actions without one of their own act in: the chosen one, else the
// preferred default, else the only one there is. Null when that leaves a choice to make.
function pick(chosen: string | null, workspaces: string[], preferred: string | null | undefined): string | null {
  if (chosen && workspaces.includes(chosen)) return chosen;
  if (preferred) return preferred;
  return workspaces.length === 1 ? workspaces[0] : null;
}

export function currentWorkspace(): string | null {
  return pick(
    useSelectedWorkspace.getState().path,
    useAgents.getState().workspaces,
    usePreferences.getState().prefs.agentDefaults?.workspace,
  );
}

// Where a new shell starts: the selected agent's own folder, else the workspace in force
// (the home folder only when there is neither).
export function shellFolder(): string | null {
  const a = useAgents.getState();
  const selected = a.selectedId ? a.agents[a.selectedId] : undefined;
  return selected?.info.worktree_path ?? currentWorkspace();
}

export function useCurrentWorkspace(): string | null {
  const chosen = useSelectedWorkspace((s) => s.path);
  const workspaces = useAgents((s) => s.workspaces);
  const preferred = usePreferences((s) => s.prefs.agentDefaults?.workspace);
  return pick(chosen, workspaces, preferred);
}
