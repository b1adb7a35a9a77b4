import { create } from "zustand";
import * as git from "../api/git";
import type { BranchCommits, BranchStatus, FileChange } from "../api/git";

// Branch status and commit history of each workspace.

export type CommitFiles = { status: "loading" } | { status: "ready"; files: FileChange[] } | { status: "error"; error: string };

export interface WorkspaceHistory {
  status: BranchStatus | null;
  commits: BranchCommits | null;
  branches: string[];
  target: string | null;
  loading: boolean;
  error: string | null;
  commitFiles: Record<string, CommitFiles>;
}

export interface HistoryState {
  byWorkspace: Record<string, WorkspaceHistory>;
  load(workspacePath: string): Promise<void>;
  setTarget(workspacePath: string, target: string | null): Promise<void>;
  toggleCommit(workspacePath: string, hash: string): Promise<void>;
}

export const emptyHistory = (): WorkspaceHistory => ({
  status: null,
  commits: null,
  branches: [],
  target: null,
  loading: false,
  error: null,
  commitFiles: {},
});

export const useHistory = create<HistoryState>((set, get) => {
  const patch = (ws: string, p: Partial<WorkspaceHistory>) =>
    set((s) => ({ byWorkspace: { ...s.byWorkspace, [ws]: { ...(s.byWorkspace[ws] ?? emptyHistory()), ...p } } }));
  const current = (ws: string) => get().byWorkspace[ws] ?? emptyHistory();

  return {
    byWorkspace: {},
    async load(ws) {
      patch(ws, { loading: true, error: null });
      const target = current(ws).target;
      // The status and the history fail independently: a workspace without a remote
      // still has a status.
      const [status, commits, branches] = await Promise.allSettled([
        git.getBranchStatus(ws),
        git.getBranchCommits(ws, target),
        git.listBranches(ws),
      ]);
      patch(ws, {
        loading: false,
        status: status.status === "fulfilled" ? status.value : null,
        commits: commits.status === "fulfilled" ? commits.value : null,
        branches: branches.status === "fulfilled" ? branches.value : current(ws).branches,
        error: status.status === "rejected" ? String(status.reason) : commits.status === "rejected" ? String(commits.reason) : null,
      });
    },
    async setTarget(ws, target) {
      patch(ws, { target });
      await get().load(ws);
    },
    async toggleCommit(ws, hash) {
      const files = { ...current(ws).commitFiles };
      if (files[hash]) {
        delete files[hash];
        patch(ws, { commitFiles: files });
        return;
      }
      patch(ws, { commitFiles: { ...files, [hash]: { status: "loading" } } });
      let next: CommitFiles;
      try {
        next = { status: "ready", files: await git.getCommitFiles(ws, hash) };
      } catch (e) {
        next = { status: "error", error: String(e) };
      }
      if (current(ws).commitFiles[hash]) patch(ws, { commitFiles: { ...current(ws).commitFiles, [hash]: next } });
    },
  };
});
