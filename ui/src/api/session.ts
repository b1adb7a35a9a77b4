import { invoke } from "../bridge";
import type { AgentKind } from "./preferences";
import type { AgentInfo } from "./agents";

// The saved session and agent chains.

export type ChainStatus = "Pending" | "Triggered" | "Skipped" | "Failed";

export interface SuccessorConfig {
  workspace: string;
  instruction: string;
  name: string;
  agent_type: AgentKind;
}

export interface ChainLink {
  chain_id: string;
  predecessor_id: string;
  successor_config: SuccessorConfig;
  status: ChainStatus;
}

export interface PersistedAgent {
  info: AgentInfo;
  pid: number | null;
  title: string | null;
  terminal_buffer: string[];
  last_activity_at: number | null;
  user_input_history: string[];
  task_started_at: number | null;
}

export interface SessionData {
  agents: PersistedAgent[];
  chains: ChainLink[];
  saved_at: string;
  workspace_order: string[];
  // Only when records of a damaged file were left out: what, and where the file was kept.
  damaged?: { problems: string[]; kept_as: string };
}

export interface PersistRequest {
  titles?: Record<string, string>;
  buffers?: Record<string, string[]>;
  extraAgents?: PersistedAgent[];
  workspaceOrder?: string[];
  lastActivityAt?: Record<string, number>;
  userInputHistory?: Record<string, string[]>;
  taskStartedAt?: Record<string, number>;
}

export const persistSession = (req: PersistRequest) => invoke<null>("persist_session", { ...req });
export const restoreSession = () => invoke<SessionData>("restore_session", {});
export const clearSession = () => invoke<null>("clear_session", {});

export interface ChainRequest {
  predecessorId: string;
  successorWorkspace: string;
  successorInstruction: string;
  successorName: string;
  successorAgentType: AgentKind | null;
}

export const defineChain = (req: ChainRequest) => invoke<string>("define_chain", { ...req });
export const getChains = () => invoke<ChainLink[]>("get_chains", {});
