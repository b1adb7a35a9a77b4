import { invoke } from "../bridge";

// Records of the native diff, branch and history commands.

export type FileStatus = "Added" | "Modified" | "Deleted" | "Renamed" | "Unknown";

export interface FileChange {
  path: string;
  insertions: number;
  deletions: number;
  status: FileStatus;
  committed: boolean;
}

export interface DiffResult {
  agent_id: string;
  worktree_path: string;
  workspace_path: string | null;
  changes: FileChange[];
  total_insertions: number;
  total_deletions: number;
}

export interface BranchStatus {
  ahead: number;
  behind: number;
  local_branch: string;
  remote_branch: string | null;
  has_remote: boolean;
}

export interface CommitInfo {
  hash: string;
  short_hash: string;
  message: string;
  body: string;
  author: string;
  timestamp: number;
}

export interface BranchCommits {
  ahead: CommitInfo[];
  behind: CommitInfo[];
}

export const getDiff = (agentId: string) => invoke<DiffResult>("get_diff", { agentId });
export const getBranchDiff = (agentId: string) => invoke<DiffResult>("get_branch_diff", { agentId });
export const getUnifiedDiff = () => invoke<DiffResult[]>("get_unified_diff", {});
export const getFileDiff = (agentId: string, filePath: string) => invoke<string>("get_file_diff", { agentId, filePath });
export const getWorkspaceBranchDiff = (workspacePath: string, targetBranch: string | null = null) =>
  invoke<DiffResult>("get_workspace_branch_diff", { workspacePath, targetBranch });
export const getWorkspaceBranchFileDiff = (workspacePath: string, filePath: string, targetBranch: string | null = null) =>
  invoke<string>("get_workspace_branch_file_diff", { workspacePath, filePath, targetBranch });

export const listBranches = (workspacePath: string) => invoke<string[]>("list_branches", { workspacePath });
export const getBranchStatus = (workspacePath: string) => invoke<BranchStatus>("get_branch_status", { workspacePath });
export const getBranchCommits = (workspacePath: string, targetBranch: string | null = null) =>
  invoke<BranchCommits>("get_branch_commits", { workspacePath, targetBranch });
export const getCommitFiles = (workspacePath: string, commitHash: string) =>
  invoke<FileChange[]>("get_commit_files", { workspacePath, commitHash });
export const getCommitFileDiff = (workspacePath: string, commitHash: string, filePath: string) =>
  invoke<string>("get_commit_file_diff", { workspacePath, commitHash, filePath });

// True only for a repository with at least one commit.
export const checkGitRepo = (path: string) => invoke<boolean>("check_git_repo", { path });
// Makes the folder a repository with one empty "Initial commit".
export const initGitRepo = (path: string) => invoke<null>("init_git_repo", { path });
