import { invoke } from "../bridge";

export interface MissingFileHit {
  rel_path: string;
  source_rel: string;
  source_abs: string;
  from_pattern: string;
  is_dir: boolean;
}

export type LinkMode = "symlink" | "copy";

export interface WriteThroughEvent {
  key: string;
  path: string;
  rel_path: string;
}

export const WRITE_THROUGH_EVENT = "vorn:write-through-detected";

// Files named by an error output that the workspace has and the worktree lacks.
export function matchAssetErrors(stderr: string, worktreePath: string, sourcePath: string): Promise<MissingFileHit[]> {
  return invoke<MissingFileHit[]>("match_asset_errors", { stderr, worktreePath, sourcePath });
}

export function installAssetLink(worktreePath: string, sourcePath: string, sourceRel: string, isDir: boolean): Promise<LinkMode> {
  return invoke<LinkMode>("install_asset_link", { worktreePath, sourcePath, sourceRel, isDir });
}

export function getTrackedSymlinks(worktreePath: string): Promise<string[]> {
  return invoke<string[]>("get_tracked_symlinks", { worktreePath });
}

export function convertLinkToCopy(worktreePath: string, relPath: string): Promise<null> {
  return invoke<null>("convert_link_to_copy", { worktreePath, relPath });
}

export function startWriteWatcher(key: string, worktreePath: string): Promise<null> {
  return invoke<null>("start_write_watcher", { key, worktreePath });
}

export function stopWriteWatcher(key: string): Promise<null> {
  return invoke<null>("stop_write_watcher", { key });
}
