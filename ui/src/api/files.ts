import { invoke } from "../bridge";

// Records of the native file listing and reading commands.

export interface FileEntry {
  path: string;
  is_dir: boolean;
  is_symlink: boolean;
}

export interface ListFilesResult {
  files: FileEntry[];
  truncated: boolean;
}

export type FileKind = "text" | "image" | "binary" | "too-large" | "invalid-utf8" | "permission-denied";

export interface FileContent {
  kind: FileKind;
  size_bytes: number;
  mime: string | null;
  bytes: number[];
}

export const listWorktreeFiles = (agentId: string, showHidden = false) =>
  invoke<ListFilesResult>("list_worktree_files", { agentId, showHidden });
export const listWorkspaceFiles = (workspacePath: string, showHidden = false) =>
  invoke<ListFilesResult>("list_workspace_files", { workspacePath, showHidden });
export const readFile = (agentId: string, relPath: string) => invoke<FileContent>("read_file", { agentId, relPath });
export const readWorkspaceFile = (workspacePath: string, relPath: string) =>
  invoke<FileContent>("read_workspace_file", { workspacePath, relPath });

// Text of a "text" (or "invalid-utf8", shown with replacement characters) record.
export function decodeText(content: FileContent): string {
  return new TextDecoder("utf-8", { fatal: false }).decode(Uint8Array.from(content.bytes));
}

// A data: address for an "image" record.
export function imageDataUrl(content: FileContent): string | null {
  if (content.kind !== "image" || !content.mime) return null;
  const bytes = Uint8Array.from(content.bytes);
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return `data:${content.mime};base64,${btoa(binary)}`;
}

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}
