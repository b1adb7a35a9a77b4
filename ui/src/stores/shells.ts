import { create } from "zustand";
import { listen } from "../bridge";
import * as api from "../api/shells";

// Plain shell terminals; each is shown in a panel of its own.

export interface ShellEntry {
  id: string;
  cwd: string | null;
  exited: boolean;
}

interface ShellsState {
  shells: Record<string, ShellEntry>;
  error: string | null;
  open(cwd: string | null): Promise<string | null>;
  close(id: string): Promise<void>;
}

// Shows a new shell; set by the workbench, which owns the panels.
let showShell: (id: string) => void = () => {};
export function setShellPresenter(fn: (id: string) => void): void {
  showShell = fn;
}

export const useShells = create<ShellsState>((set, get) => ({
  shells: {},
  error: null,

  async open(cwd) {
    try {
      const { shell_id } = await api.spawnShell(cwd);
      set((s) => ({ shells: { ...s.shells, [shell_id]: { id: shell_id, cwd, exited: false } }, error: null }));
      showShell(shell_id);
      return shell_id;
    } catch (e) {
      set({ error: String(e) });
      return null;
    }
  },

  async close(id) {
    if (!get().shells[id]) return;
    set((s) => {
      const shells = { ...s.shells };
      delete shells[id];
      return { shells };
    });
    try {
      await api.killShell(id);
    } catch (e) {
      console.warn("kill_shell failed", e);
    }
  },
}));

export function startShellEvents(): () => void {
  return listen<{ id: string }>("shell-exited", (info) => {
    const e = info && useShells.getState().shells[info.id];
    if (!e) return;
    useShells.setState((s) => ({ shells: { ...s.shells, [e.id]: { ...e, exited: true } } }));
  });
}
