import { create } from "zustand";

// A request from a menu or the palette for an agent's Commit or Merge dialog, which lives in
// that agent's Changes panel; the panel takes it when it shows that agent.
export type GitDialog = "commit" | "merge";

interface GitDialogRequestState {
  pending: { agentId: string; dialog: GitDialog } | null;
  request(agentId: string, dialog: GitDialog): void;
  take(agentId: string): GitDialog | null;
}

export const useGitDialogRequest = create<GitDialogRequestState>((set, get) => ({
  pending: null,
  request: (agentId, dialog) => set({ pending: { agentId, dialog } }),
  take(agentId) {
    const p = get().pending;
    if (!p || p.agentId !== agentId) return null;
    set({ pending: null });
    return p.dialog;
  },
}));
