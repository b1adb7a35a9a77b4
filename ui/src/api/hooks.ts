import { invoke } from "../bridge";

// The repository's worktree-setup hook and the user's consent to it.

export type HookDecision = "allow_once" | "allow_always" | "deny";

// Payload of "vorn:hook-pending".
export interface HookPending {
  agent_id: string;
  source_path: string;
  worktree_path: string;
  rel_path: string;
  hash: string;
  size: number;
  shell: "Bash" | "PowerShell";
  contents: string;
}

export interface HookRunOutcome {
  exit_code: number | null;
  stdout_tail: string;
  stderr_tail: string;
  timed_out: boolean;
  log_path: string;
}

export const saveHookConsent = (sourcePath: string, relPath: string, hash: string, decision: HookDecision) =>
  invoke<null>("save_hook_consent", { sourcePath, relPath, hash, decision });
export const executeAssetHook = (sourcePath: string, worktreePath: string) =>
  invoke<HookRunOutcome>("execute_asset_hook", { sourcePath, worktreePath });
