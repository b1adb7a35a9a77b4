import { invoke } from "../bridge";

export interface RecoverableWorktree {
  worktree_path: string;
  workspace_path: string;
  animal_slug: string;
  branch: string | null;
  last_activity: number;
  has_uncommitted: boolean;
  has_unmerged_commits: boolean;
  insertions: number;
  deletions: number;
}

export interface CleanupResult {
  deleted_count: number;
  recoverable: RecoverableWorktree[];
}

export function cleanupOrphanWorktrees(
  workspacePaths: string[],
  activeAgentIds: string[],
  activeWorktreePaths: string[],
): Promise<CleanupResult> {
  return invoke<CleanupResult>("cleanup_orphan_worktrees", { workspacePaths, activeAgentIds, activeWorktreePaths });
}

export function cleanupSingleOrphanWorktree(workspacePath: string, worktreePath: string): Promise<null> {
  return invoke<null>("cleanup_single_orphan_worktree", { workspacePath, worktreePath });
}
