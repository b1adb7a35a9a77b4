import { create } from "zustand";
import { invoke } from "../bridge";
import { useNotices } from "./notices";
import { APP_VERSION } from "../version";
import { backupCurrentVersion, getRollbackInfo, type RollbackInfo } from "../api/crashGuard";

export interface FoundUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export type UpdatePhase = "idle" | "checking" | "installing" | "installed";

interface UpdatesState {
  rollback: RollbackInfo | null;
  update: FoundUpdate | null;
  // A dismissed update stays known and can be brought back.
  dismissed: boolean;
  phase: UpdatePhase;
  error: string | null;
  // Set when the current version could not be backed up: what rollback cannot do then. The
  // update goes on only when the user says so.
  noRollback: string | null;
  loadRollback(): Promise<void>;
  dismissRollback(): void;
  check(opts?: { quiet?: boolean }): Promise<FoundUpdate | null>;
  install(opts?: { withoutRollback?: boolean }): Promise<boolean>;
  dismiss(): void;
  restore(): void;
  restart(): Promise<void>;
}

// A refused or failed check in words: a page served without the desktop window (the browser
// view) has no updater at all.
export function updateCheckFailure(e: unknown): string {
  const why = String(e);
  if (/not allowed by ACL|not found/i.test(why) && why.includes("plugin:updater"))
    return "Could not check for updates: this view of Vorn has no updater; updates are checked in the desktop window.";
  return `Could not check for updates: ${why}`;
}

// The native side hands the rollback record out once and deletes it, so a
// second request (a remount, a double effect) must not wipe the first answer.
let rollbackRequest: Promise<void> | null = null;

export const useUpdates = create<UpdatesState>((set, get) => ({
  rollback: null,
  update: null,
  dismissed: false,
  phase: "idle",
  error: null,
  noRollback: null,
  loadRollback() {
    if (!rollbackRequest) {
      rollbackRequest = getRollbackInfo().then(
        (info) => {
          if (info) set({ rollback: info });
        },
        (e) => console.warn("rollback information unavailable", e),
      );
    }
    return rollbackRequest;
  },
  dismissRollback: () => set({ rollback: null }),
  async check(opts = {}) {
    if (get().phase === "checking" || get().phase === "installing") return get().update;
    set({ phase: "checking", error: opts.quiet ? get().error : null });
    try {
      const found = await invoke<FoundUpdate | null>("plugin:updater|check");
      set({ phase: "idle", update: found ?? null, dismissed: false });
      if (!found && !opts.quiet) useNotices.getState().push(`Vorn ${APP_VERSION} is up to date.`, "info");
      return found ?? null;
    } catch (e) {
      // Automatic checks fail silently (no key configured, offline).
      set({ phase: "idle", error: opts.quiet ? get().error : updateCheckFailure(e) });
      return null;
    }
  },
  async install(opts = {}) {
    const update = get().update;
    if (!update || get().phase === "installing") return false;
    set({ phase: "installing", error: null, noRollback: null });
    try {
      // Without the backup a crashing new version could not be rolled back.
      await backupCurrentVersion();
    } catch (e) {
      if (!opts.withoutRollback) {
        set({
          phase: "idle",
          noRollback: `The current version could not be backed up (${String(e)}), so if version ${update.version} keeps crashing at start-up, Vorn cannot go back to ${update.currentVersion}.`,
        });
        return false;
      }
    }
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid });
    } catch (e) {
      set({ phase: "idle", error: String(e) });
      return false;
    }
    set({ phase: "installed" });
    return true;
  },
  dismiss: () => set({ dismissed: true }),
  restore: () => set({ dismissed: false }),
  async restart() {
    try {
      await invoke("plugin:process|restart");
    } catch (e) {
      set({ error: String(e) });
    }
  },
}));

export function resetUpdatesForTests(): void {
  rollbackRequest = null;
  useUpdates.setState({ rollback: null, update: null, dismissed: false, phase: "idle", error: null, noRollback: null });
}
