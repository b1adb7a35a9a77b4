import { invoke } from "../bridge";
import type { AgentKind } from "./preferences";
import type { GitStatus } from "./gitActions";

// Records and commands of the agent runtime.

export type AgentType = AgentKind;

export type AgentState = { type: "Init" } | { type: "Idle" } | { type: "Error"; message: string };

export interface AgentInfo {
  id: string;
  name: string;
  state: AgentState;
  agent_type: AgentType;
  workspace_path: string | null;
  worktree_path: string | null;
  started_at: string;
  files_changed: number;
  source_branch: string | null;
  worktree_branch: string | null;
  git_status: GitStatus;
  commit_hash: string | null;
  pr_url: string | null;
  pre_merge_hash: string | null;
  merge_timestamp: number | null;
  post_merge_worktree_hash: string | null;
}

export type SpawnPhase = "wsl_starting" | "creating_worktree" | "spawning_process";

export interface SpawnProgress {
  agent_id: string;
  phase: SpawnPhase;
}

export interface SpawnFailed {
  error: string;
  agent_id_attempted: string;
  workspace: string | null;
  phase: string;
}

export interface OutputChunk {
  agent_id: string;
  data: string;
}

export interface ReservedName {
  animal: string;
  display_name: string;
}

export interface SpawnRequest {
  workspace: string | null;
  instruction: string;
  name: string;
  agentType?: AgentKind;
  resume?: boolean;
  agentId?: string;
  extraArgsRaw?: string | null;
  worktreePath?: string | null;
  reservedAnimal?: string | null;
  cols?: number;
  rows?: number;
}

export function spawnAgent(req: SpawnRequest): Promise<AgentInfo> {
  return invoke<AgentInfo>("spawn_agent", { ...req });
}

export const reserveAgentName = (workspace: string | null) => invoke<ReservedName>("reserve_agent_name", { workspace });
export const getAvailableAgentTypes = () => invoke<AgentKind[]>("get_available_agent_types", {});
export const getAgents = () => invoke<AgentInfo[]>("get_agents", {});
export const stopAgent = (agentId: string) => invoke<null>("stop_agent", { agentId });
export const removeAgent = (agentId: string) => invoke<null>("remove_agent", { agentId });
// Commands may run in any order, so each selection waits for the one before it: the native
// side must end with the last one the page asked for.
let lastSelection: Promise<unknown> = Promise.resolve();
export function setSelectedAgent(agentId: string | null): Promise<null> {
  const call = lastSelection.then(() => invoke<null>("set_selected_agent", { agentId }));
  lastSelection = call.catch(() => null);
  return call;
}
export const getAgentTail = (agentId: string) => invoke<string>("get_agent_tail", { agentId });
export const writePty = (agentId: string, data: string) => invoke<null>("write_pty", { agentId, data });
export const resizePty = (agentId: string, cols: number, rows: number) => invoke<null>("resize_pty", { agentId, cols, rows });
export const shutdownAgents = (preserveWorktrees: boolean) => invoke<null>("shutdown_agents", { preserveWorktrees });
