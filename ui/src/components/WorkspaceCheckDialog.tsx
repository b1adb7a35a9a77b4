import { useState } from "react";
import { create } from "zustand";
import { checkGitRepo, initGitRepo } from "../api/git";
import { readWorkspaceFile } from "../api/files";
import { Dialog } from "./Dialog";

export type FolderState = "repository" | "not-repository" | "missing";

// Whether a folder can be a workspace. Agents work in worktrees of the folder's repository,
// so it must be one with a commit. Reading the folder itself tells a plain folder (it is a
// directory) from one that is not there.
export async function checkFolder(path: string): Promise<FolderState> {
  if (await checkGitRepo(path).catch(() => false)) return "repository";
  try {
    await readWorkspaceFile(path, ".");
  } catch (e) {
    if (String(e).includes("is a directory")) return "not-repository";
  }
  return "missing";
}

interface CheckState {
  problem: { path: string; state: Exclude<FolderState, "repository"> } | null;
  resolve: ((usable: boolean) => void) | null;
  ask(path: string, state: Exclude<FolderState, "repository">): Promise<boolean>;
  finish(usable: boolean): void;
}

export const useWorkspaceCheck = create<CheckState>((set, get) => ({
  problem: null,
  resolve: null,
  ask(path, state) {
    get().resolve?.(false);
    return new Promise((resolve) => set({ problem: { path, state }, resolve }));
  },
  finish(usable) {
    const r = get().resolve;
    set({ problem: null, resolve: null });
    r?.(usable);
  },
}));

// Resolves true when the folder is, or has just been made, a repository to work in.
export async function admitWorkspace(path: string): Promise<boolean> {
  const state = await checkFolder(path);
  if (state === "repository") return true;
  return useWorkspaceCheck.getState().ask(path, state);
}

export function WorkspaceCheckDialog() {
  const problem = useWorkspaceCheck((s) => s.problem);
  if (!problem) return null;
  return <CheckBody key={problem.path} path={problem.path} state={problem.state} />;
}

const primary = "rounded-sm bg-accent px-3 py-1 text-bg-0 hover:bg-accent-hover disabled:opacity-50";
const secondary = "rounded-sm px-3 py-1 text-text-2 hover:bg-bg-2";

function CheckBody({ path, state }: { path: string; state: "not-repository" | "missing" }) {
  const finish = useWorkspaceCheck((s) => s.finish);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (state === "missing") {
    return (
      <Dialog title="Folder not found" onClose={() => finish(false)}>
        <p className="text-text-1">
          <span className="font-mono">{path}</span> does not exist or cannot be read, so it was not opened.
        </p>
        <div className="mt-3 flex justify-end">
          <button type="button" autoFocus className={primary} onClick={() => finish(false)}>
            OK
          </button>
        </div>
      </Dialog>
    );
  }
  async function init() {
    setBusy(true);
    setError(null);
    try {
      await initGitRepo(path);
      finish(true);
    } catch (e) {
      setError(String(e));
      setBusy(false);
    }
  }
  return (
    <Dialog title="Not a git repository" onClose={() => finish(false)}>
      <p className="text-text-1">
        <span className="font-mono">{path}</span> is not a git repository with a commit. Agents work on branches of the workspace's
        repository, so it needs one.
      </p>
      <p className="mt-2 text-text-2">Initialize repository runs git init there and records an empty first commit.</p>
      {error && (
        <p role="alert" className="mt-2 text-status-error">
          {error}
        </p>
      )}
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className={secondary} onClick={() => finish(false)}>
          Cancel
        </button>
        <button type="button" autoFocus disabled={busy} className={primary} onClick={() => void init()}>
          {busy ? "Initializing…" : "Initialize repository"}
        </button>
      </div>
    </Dialog>
  );
}
