import { invoke } from "../bridge";

export interface Script {
  name: string;
  command: string;
}

export type ProjectType = "node" | "rust" | "make" | "unknown";

export interface ProjectInfo {
  scripts: Script[];
  project_type: ProjectType | string;
}

export interface PortStatus {
  available: boolean;
  pid: number | null;
}

export function detectProject(worktreePath: string): Promise<ProjectInfo> {
  return invoke<ProjectInfo>("detect_project", { worktreePath });
}

export function checkPort(port: number): Promise<PortStatus> {
  return invoke<PortStatus>("check_port", { port });
}

export function spawnShell(cwd: string | null): Promise<{ shell_id: string }> {
  return invoke<{ shell_id: string }>("spawn_shell", { cwd });
}

export function writeShell(shellId: string, text: string): Promise<null> {
  return invoke<null>("write_shell", { shellId, data: Array.from(new TextEncoder().encode(text)) });
}

export function killShell(shellId: string): Promise<null> {
  return invoke<null>("kill_shell", { shellId });
}
