import { invoke } from "../bridge";

// Records as the native side sends them.
export interface ForgeLabel {
  name: string;
  color?: string;
}

export interface PrSummary {
  number: number;
  title: string;
  url: string;
  head_branch: string;
  author: string | null;
  created_at: string | null;
  updated_at: string | null;
  labels: ForgeLabel[];
}

export interface IssueSummary {
  number: number;
  title: string;
  state: string;
  state_reason: string | null;
  url: string;
  author: string;
  assignees: string[];
  labels: ForgeLabel[];
  created_at: string;
  updated_at: string;
  comment_count: number;
}

export interface PrComment {
  author: string;
  body: string;
}

export interface IssueContext {
  title: string | null;
  body: string | null;
  labels: ForgeLabel[];
  assignees: string[];
  comments: PrComment[];
}

export interface PrResult {
  success: boolean;
  url: string | null;
  number: number | null;
  title: string | null;
  error: string | null;
}

// The agent record fields this area reads.
export interface AgentPrInfo {
  id: string;
  name: string;
  pr_url: string | null;
  git_status: string;
}

export interface OpenAsAgentOptions {
  agentId?: string | null;
  instruction?: string | null;
  cols?: number | null;
  rows?: number | null;
}

export const listPrs = (workspace: string) => invoke<PrSummary[]>("list_prs", { workspace });
export const listIssues = (workspace: string) => invoke<IssueSummary[]>("list_issues", { workspace });
export const getIssueContext = (workspace: string, number: number) => invoke<IssueContext>("get_issue_context", { workspace, number });

export const createPr = (agentId: string, title: string | null, body: string | null) =>
  invoke<PrResult>("create_pr", { agentId, title, body });
export const createWorkspacePr = (workspacePath: string, targetBranch: string, title: string, body: string | null) =>
  invoke<PrResult>("create_workspace_pr", { workspacePath, targetBranch, title, body });
export const generatePrDescription = (agentId: string) => invoke<null>("generate_pr_description", { agentId });
export const generateWorkspacePrDescription = (workspacePath: string, targetBranch: string, agentType: string | null = null) =>
  invoke<null>("generate_workspace_pr_description", { workspacePath, targetBranch, agentType });
export const refreshPrStates = () => invoke<null>("refresh_pr_states", {});

export const openPr = (workspace: string, prUrlOrNumber: string, o: OpenAsAgentOptions = {}) =>
  invoke<AgentPrInfo>("open_pr", {
    workspace,
    prUrlOrNumber,
    agentId: o.agentId ?? null,
    instruction: o.instruction ?? null,
    cols: o.cols ?? null,
    rows: o.rows ?? null,
  });
export const openIssue = (workspace: string, issueNumberOrUrl: string, o: OpenAsAgentOptions = {}) =>
  invoke<AgentPrInfo>("open_issue", {
    workspace,
    issueNumberOrUrl,
    agentId: o.agentId ?? null,
    instruction: o.instruction ?? null,
    cols: o.cols ?? null,
    rows: o.rows ?? null,
  });

// The event id the workspace description arrives under.
export function workspaceEventId(workspacePath: string): string {
  return "workspace-" + workspacePath.replace(/[\\/:]/g, "-");
}

// A generated description: the first line is the title, the rest the body.
export function splitDescription(text: string): { title: string; body: string } {
  const lines = text.split("\n");
  const title = (lines.shift() ?? "").trim();
  while (lines.length && lines[0].trim() === "") lines.shift();
  return { title, body: lines.join("\n").trim() };
}
