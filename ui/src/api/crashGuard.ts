import { invoke } from "../bridge";

export interface RollbackInfo {
  current_version: string;
  previous_version: string;
}

// Copies the running installation aside before an update is installed.
export function backupCurrentVersion(): Promise<null> {
  return invoke<null>("backup_current_version");
}

// Answers once after a rollback happened, then null.
export function getRollbackInfo(): Promise<RollbackInfo | null> {
  return invoke<RollbackInfo | null>("get_rollback_info");
}
