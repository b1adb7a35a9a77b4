import { invoke } from "../bridge";

// Plain shell terminals. Their input travels as bytes.

const encoder = new TextEncoder();

export const spawnShell = (cwd: string | null) => invoke<{ shell_id: string }>("spawn_shell", { cwd });
export const writeShell = (shellId: string, data: string) =>
  invoke<null>("write_shell", { shellId, data: Array.from(encoder.encode(data)) });
export const resizeShell = (shellId: string, cols: number, rows: number) => invoke<null>("resize_shell", { shellId, cols, rows });
export const killShell = (shellId: string) => invoke<null>("kill_shell", { shellId });
