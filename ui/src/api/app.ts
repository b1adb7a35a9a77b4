import { invoke } from "../bridge";

// Null when acceptable, otherwise the message to show next to the field.
export function validateExtraArgs(input: string): Promise<string | null> {
  return invoke<string | null>("validate_extra_args", { input });
}

// Stores pasted image bytes in a temporary file; resolves to its path.
export function saveClipboardImage(data: Uint8Array | number[]): Promise<string> {
  return invoke<string>("save_clipboard_image", { data: Array.from(data) });
}

export function cleanupTempFiles(paths: string[]): Promise<null> {
  return invoke<null>("cleanup_temp_files", { paths });
}

// `ready` is the number of agents that wait for the user.
export function setAttentionState(total: number, ready: number): Promise<null> {
  return invoke<null>("set_attention_state", { total, ready });
}

export function flashWindow(): Promise<null> {
  return invoke<null>("flash_window");
}

export function exitApp(): Promise<null> {
  return invoke<null>("exit_app");
}

export interface ProcessMetrics {
  vorn_working_set_bytes: number;
  vorn_page_fault_count: number;
  // On Linux these are the web view's processes below ours.
  webview2_total_working_set_bytes: number;
  webview2_total_page_fault_count: number;
  webview2_child_count: number;
}

export function getProcessMetrics(): Promise<ProcessMetrics> {
  return invoke<ProcessMetrics>("get_process_metrics");
}

// Shows a file of an agent's worktree in the desktop's file manager.
export function revealInOs(agentId: string, relPath: string): Promise<null> {
  return invoke<null>("reveal_in_os", { agentId, relPath });
}

export function revealWorkspaceInOs(workspacePath: string, relPath: string): Promise<null> {
  return invoke<null>("reveal_workspace_in_os", { workspacePath, relPath });
}
