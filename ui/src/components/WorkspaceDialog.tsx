import { useState } from "react";
import { create } from "zustand";
import { Dialog } from "./Dialog";
import { usePreferences } from "../stores/preferences";

interface WorkspaceDialogState {
  open: boolean;
  resolve: ((path: string | null) => void) | null;
  ask(): Promise<string | null>;
  finish(path: string | null): void;
}

export const useWorkspaceDialog = create<WorkspaceDialogState>((set, get) => ({
  open: false,
  resolve: null,
  ask() {
    get().resolve?.(null);
    return new Promise((resolve) => set({ open: true, resolve }));
  },
  finish(path) {
    const r = get().resolve;
    set({ open: false, resolve: null });
    r?.(path);
  },
}));

// The folder chooser where the system has none (the browser of the headless mode).
export function WorkspaceDialog() {
  const open = useWorkspaceDialog((s) => s.open);
  if (!open) return null;
  return <WorkspaceDialogBody />;
}

function WorkspaceDialogBody() {
  const finish = useWorkspaceDialog((s) => s.finish);
  const recent = usePreferences((s) => s.prefs.recentWorkspaces);
  const [path, setPath] = useState("");
  const trimmed = path.trim();
  return (
    <Dialog title="Open workspace" onClose={() => finish(null)}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (trimmed) finish(trimmed);
        }}
        className="flex flex-col gap-3"
      >
        <label className="flex flex-col gap-1 text-text-2">
          Folder of the repository
          <input
            autoFocus
            aria-label="Workspace path"
            value={path}
            placeholder="/home/me/project"
            onChange={(e) => setPath(e.target.value)}
            className="rounded-sm border border-border bg-bg-0 px-2 py-1 font-mono text-text-0"
          />
        </label>
        {recent.length > 0 && (
          <div>
            <div className="pb-1 text-[length:calc(var(--app-font-size)-2px)] uppercase tracking-wide text-text-3">Recent</div>
            <ul>
              {recent.map((w) => (
                <li key={w}>
                  <button
                    type="button"
                    className="w-full truncate rounded-sm px-2 py-0.5 text-left text-text-1 hover:bg-bg-2"
                    title={w}
                    onClick={() => finish(w)}
                  >
                    {w}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" className="rounded-sm px-3 py-1 text-text-2 hover:bg-bg-2" onClick={() => finish(null)}>
            Cancel
          </button>
          <button
            type="submit"
            disabled={!trimmed}
            className="rounded-sm bg-accent px-3 py-1 text-bg-0 hover:bg-accent-hover disabled:opacity-50"
          >
            Open
          </button>
        </div>
      </form>
    </Dialog>
  );
}
