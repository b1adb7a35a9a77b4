import { invoke, listen } from "../bridge";

// Records of the native git commands that act on an agent's work.

export type GitStatus = "None" | "Committed" | "Merging" | "Merged" | "Conflicted" | "PrCreated" | "PrClosed" | "Unknown";
export type ConflictType = "BothModified" | "DeletedByUs" | "DeletedByThem" | "AddedByBoth" | "AddedByUs" | "AddedByThem" | "BothDeleted";
export type MergeStrategy = "Squash" | "MergeCommit";

export interface ConflictInfo {
  file_path: string;
  conflict_type: ConflictType;
}

export interface CommitResult {
  hash: string;
  message: string;
  files_changed: number;
}

export interface MergeResult {
  success: boolean;
  commit_hash: string | null;
  conflicts: ConflictInfo[] | null;
  error: string | null;
  // Present only when the workspace's own uncommitted edits are not back in place.
  stash_warning?: string;
  // Present only when the merge switched the workspace to another branch: from which to which.
  branch_note?: string;
}

export interface BatchMergeResult {
  merged: string[];
  skipped: [string, string][];
  failed: [string, string][];
}

export interface PushResult {
  success: boolean;
  remote: string;
  branch: string;
  error: string | null;
}

export interface PullResult {
  success: boolean;
  conflicts: ConflictInfo[] | null;
  error: string | null;
  // What the pull did: "up to date", "fast-forward", "merge" or "rebase".
  outcome?: string | null;
}

// The part of an agent record these actions read.
export interface GitAgentInfo {
  id: string;
  name: string;
  workspace_path: string | null;
  worktree_path: string | null;
  source_branch: string | null;
  worktree_branch: string | null;
  git_status: GitStatus;
  commit_hash: string | null;
  pre_merge_hash: string | null;
}

export interface MergeProgress {
  current: number;
  total: number;
  agent_name: string;
}

export interface AgentTextEvent {
  agent_id: string;
  // `reason`: the program's own words when a generation failed.
  event: { type: string; message?: string; reason?: string };
}

export const commitChanges = (agentId: string, message: string | null, files: string[] | null) =>
  invoke<CommitResult>("commit_changes", { agentId, message, files });
export const cherryPickFiles = (agentId: string, files: string[], message: string | null) =>
  invoke<CommitResult>("cherry_pick_files", { agentId, files, message });
export const undoLastCommit = (agentId: string, expectedHash: string | null) => invoke<null>("undo_last_commit", { agentId, expectedHash });
export const resetGitStatus = (agentId: string) => invoke<null>("reset_git_status", { agentId });

export const mergeAgent = (agentId: string, strategy: MergeStrategy, message: string | null) =>
  invoke<MergeResult>("merge_agent", { agentId, strategy, message });
// Null, or a note when the stashed edits could not be put back.
export const abortMerge = (agentId: string) => invoke<null | { stash_warning: string }>("abort_merge", { agentId });
export const undoLastMerge = (agentId: string) => invoke<null>("undo_last_merge", { agentId });
export const resolveConflictsWithAgent = (agentId: string, cols: number | null = null, rows: number | null = null) =>
  invoke<GitAgentInfo>("resolve_conflicts_with_agent", { agentId, cols, rows });
export const mergeAllSafe = () => invoke<BatchMergeResult>("merge_all_safe", {});

export const pushBranch = (workspacePath: string, branch: string | null = null, remote: string | null = null) =>
  invoke<PushResult>("push_branch", { workspacePath, branch, remote });
export const pullBranch = (workspacePath: string) => invoke<PullResult>("pull_branch", { workspacePath });
export const abortPull = (workspacePath: string) => invoke<null>("abort_pull", { workspacePath });
export const resolvePullConflicts = (workspacePath: string, cols: number | null = null, rows: number | null = null) =>
  invoke<GitAgentInfo>("resolve_pull_conflicts", { workspacePath, cols, rows });

export const getMergeMessage = (agentId: string) => invoke<string>("get_merge_message", { agentId });
// Both answer at once; the text follows as an "agent-event".
export const generateMergeMessage = (agentId: string) => invoke<null>("generate_merge_message", { agentId });
export const generateCommitMessage = (agentId: string, files: string[] | null = null) =>
  invoke<null>("generate_commit_message", { agentId, files });

// A merge left by an earlier run or ended outside the program was settled; says where the
// user's edits are when they are not simply back.
export const onMergeSettled = (cb: (p: { agent_id: string; stash_warning: string }) => void) =>
  listen<{ agent_id: string; stash_warning: string }>("merge-settled", cb);
export const onGitStatusChanged = (cb: (info: GitAgentInfo) => void) => listen<GitAgentInfo>("git-status-changed", cb);
export const onMergeConflict = (cb: (p: { agent_id: string; conflicts: ConflictInfo[] }) => void) => listen("merge-conflict", cb);
export const onMergeProgress = (cb: (p: MergeProgress) => void) => listen<MergeProgress>("merge-progress", cb);
export const onPushCompleted = (cb: (p: { branch: string; remote: string }) => void) => listen("push-completed", cb);
export const onAgentEvent = (cb: (p: AgentTextEvent) => void) => listen<AgentTextEvent>("agent-event", cb);

export const conflictLabel: Record<ConflictType, string> = {
  BothModified: "both modified",
  DeletedByUs: "deleted by us",
  DeletedByThem: "deleted by them",
  AddedByBoth: "added by both",
  AddedByUs: "added by us",
  AddedByThem: "added by them",
  BothDeleted: "deleted by both",
};
