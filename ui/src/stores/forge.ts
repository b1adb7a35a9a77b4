import { sharedEvents } from "./sharedEvents";
import { create } from "zustand";
import { listen } from "../bridge";
import * as api from "../api/forge";
import * as git from "../api/git";
import { useAgents } from "./agents";
import type { AgentPrInfo, IssueContext, IssueSummary, PrResult, PrSummary } from "../api/forge";

export interface Loadable<T> {
  items: T[];
  loaded: boolean;
  loading: boolean;
  error: string | null;
}

export interface IssueView {
  number: number;
  context: IssueContext | null;
  loading: boolean;
  error: string | null;
}

export interface WorkspaceForge {
  prs: Loadable<PrSummary>;
  issues: Loadable<IssueSummary>;
  issue: IssueView | null;
  // "pr:<n>" or "issue:<n>" while that item is being opened as an agent.
  opening: string | null;
  notice: { kind: "ok" | "error"; text: string } | null;
}

export type PrTarget = { kind: "agent"; agentId: string } | { kind: "workspace"; workspacePath: string; targetBranch: string };

// What submitting will push where, told before the user submits; `refusal` when it cannot go.
export interface PrPlan {
  branch: string;
  into: string;
  commits: number | null;
  remote: string | null;
  refusal: string | null;
}

export interface PrDraft {
  target: PrTarget;
  plan: PrPlan | null;
  title: string;
  body: string;
  generating: boolean;
  creating: boolean;
  error: string | null;
  result: PrResult | null;
  // The agent already has an open pull request: its commits go there, nothing is asked.
  push?: boolean;
}

// What the interface knows of an agent's pull request, from events and answers.
export interface AgentPr {
  url: string | null;
  number: number | null;
  status: string;
}

const emptyList = <T>(): Loadable<T> => ({ items: [], loaded: false, loading: false, error: null });

export function emptyWorkspaceForge(): WorkspaceForge {
  return { prs: emptyList(), issues: emptyList(), issue: null, opening: null, notice: null };
}

interface ForgeStore {
  workspaces: Record<string, WorkspaceForge>;
  agentPrs: Record<string, AgentPr>;
  draft: PrDraft | null;
  loadPrs(workspace: string, force?: boolean): Promise<void>;
  loadIssues(workspace: string, force?: boolean): Promise<void>;
  showIssue(workspace: string, number: number): Promise<void>;
  closeIssue(workspace: string): void;
  openPrAsAgent(workspace: string, pr: string, instruction?: string): Promise<AgentPrInfo | null>;
  openIssueAsAgent(workspace: string, issue: string, instruction?: string): Promise<AgentPrInfo | null>;
  refreshStates(): Promise<void>;
  startCreatePr(agentId: string): void;
  pushToPr(agentId: string): Promise<PrResult | null>;
  startCreateWorkspacePr(workspacePath: string, targetBranch: string): void;
  editDraft(patch: Partial<Pick<PrDraft, "title" | "body">>): void;
  generateDescription(): Promise<void>;
  submitDraft(): Promise<PrResult | null>;
  closeDraft(): void;
  noteAgent(info: AgentPrInfo): void;
  dismissNotice(workspace: string): void;
}

// The workspace's branch, how far it is ahead of the target and where it is pushed.
async function workspacePlan(workspace: string, into: string): Promise<PrPlan> {
  try {
    const status = await git.getBranchStatus(workspace);
    const branch = status.local_branch;
    const remote = status.remote_branch ? status.remote_branch.split("/")[0] : null;
    if (!branch || branch === "HEAD")
      return { branch: "", into, commits: null, remote, refusal: "The workspace is not on a branch: check out a branch first." };
    if (branch === into)
      return {
        branch,
        into,
        commits: null,
        remote,
        refusal: `The workspace is on ${into}, the branch the pull request would go into. Check out the branch that holds the work first.`,
      };
    const commits = (await git.getBranchCommits(workspace, into)).ahead.length;
    if (commits === 0) return { branch, into, commits, remote, refusal: `${branch} has no commits that ${into} lacks.` };
    return { branch, into, commits, remote, refusal: null };
  } catch (e) {
    return { branch: "", into, commits: null, remote: null, refusal: `Could not read the workspace's branch: ${errText(e)}` };
  }
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export const useForge = create<ForgeStore>((set, get) => {
  const patch = (workspace: string, f: (w: WorkspaceForge) => Partial<WorkspaceForge>) =>
    set((s) => {
      const w = s.workspaces[workspace] ?? emptyWorkspaceForge();
      return { workspaces: { ...s.workspaces, [workspace]: { ...w, ...f(w) } } };
    });
  const ws = (workspace: string) => get().workspaces[workspace] ?? emptyWorkspaceForge();

  async function loadList<K extends "prs" | "issues">(
    workspace: string,
    key: K,
    force: boolean,
    fetch: () => Promise<WorkspaceForge[K]["items"]>,
  ) {
    const cur = ws(workspace)[key];
    if (cur.loading || (cur.loaded && !force)) return;
    patch(workspace, (w) => ({ [key]: { ...w[key], loading: true, error: null } }) as Partial<WorkspaceForge>);
    try {
      const items = await fetch();
      patch(workspace, () => ({ [key]: { items, loaded: true, loading: false, error: null } }) as Partial<WorkspaceForge>);
    } catch (e) {
      patch(workspace, (w) => ({ [key]: { ...w[key], loaded: true, loading: false, error: errText(e) } }) as Partial<WorkspaceForge>);
    }
  }

  async function openAs(workspace: string, key: string, run: () => Promise<AgentPrInfo>, label: string) {
    if (ws(workspace).opening) return null;
    patch(workspace, () => ({ opening: key, notice: null }));
    try {
      const info = await run();
      get().noteAgent(info);
      patch(workspace, () => ({ opening: null, notice: { kind: "ok", text: `Started ${info.name}` } }));
      return info;
    } catch (e) {
      patch(workspace, () => ({ opening: null, notice: { kind: "error", text: `${label}: ${errText(e)}` } }));
      return null;
    }
  }

  return {
    workspaces: {},
    agentPrs: {},
    draft: null,
    loadPrs: (workspace, force = false) => loadList(workspace, "prs", force, () => api.listPrs(workspace)),
    loadIssues: (workspace, force = false) => loadList(workspace, "issues", force, () => api.listIssues(workspace)),
    async showIssue(workspace, number) {
      patch(workspace, () => ({ issue: { number, context: null, loading: true, error: null } }));
      try {
        const context = await api.getIssueContext(workspace, number);
        if (ws(workspace).issue?.number !== number) return;
        patch(workspace, () => ({ issue: { number, context, loading: false, error: null } }));
      } catch (e) {
        if (ws(workspace).issue?.number !== number) return;
        patch(workspace, () => ({ issue: { number, context: null, loading: false, error: errText(e) } }));
      }
    },
    closeIssue: (workspace) => patch(workspace, () => ({ issue: null })),
    openPrAsAgent: (workspace, pr, instruction) =>
      openAs(
        workspace,
        `pr:${pr}`,
        () => api.openPr(workspace, pr, { instruction: instruction?.trim() || null }),
        "Could not open pull request",
      ),
    openIssueAsAgent: (workspace, issue, instruction) =>
      openAs(
        workspace,
        `issue:${issue}`,
        () => api.openIssue(workspace, issue, { instruction: instruction?.trim() || null }),
        "Could not open issue",
      ),
    async refreshStates() {
      try {
        await api.refreshPrStates();
      } catch {
        // The reconciliation reports through events; a lost wake-up is harmless.
      }
    },
    startCreatePr: (agentId) => {
      const info = useAgents.getState().agents[agentId]?.info;
      const plan: PrPlan | null = info?.worktree_branch
        ? {
            branch: info.worktree_branch,
            into: info.source_branch ?? "its source branch",
            commits: null,
            remote: null,
            refusal: info.worktree_branch === info.source_branch ? `${info.worktree_branch} cannot go into itself.` : null,
          }
        : null;
      set({
        draft: {
          target: { kind: "agent", agentId },
          plan,
          title: "",
          body: "",
          generating: false,
          creating: false,
          error: null,
          result: null,
        },
      });
    },
    async pushToPr(agentId) {
      if (get().draft?.creating) return null;
      set({
        draft: {
          target: { kind: "agent", agentId },
          plan: null,
          title: "",
          body: "",
          generating: false,
          creating: true,
          error: null,
          result: null,
          push: true,
        },
      });
      try {
        const result = await api.createPr(agentId, null, null);
        set((s) => (s.draft ? { draft: { ...s.draft, creating: false, result } } : {}));
        return result;
      } catch (e) {
        set((s) => (s.draft ? { draft: { ...s.draft, creating: false, error: errText(e) } } : {}));
        return null;
      }
    },
    startCreateWorkspacePr: (workspacePath, targetBranch) => {
      const target: PrTarget = { kind: "workspace", workspacePath, targetBranch };
      set({ draft: { target, plan: null, title: "", body: "", generating: false, creating: false, error: null, result: null } });
      void workspacePlan(workspacePath, targetBranch).then((plan) =>
        set((s) => (s.draft && s.draft.target === target ? { draft: { ...s.draft, plan } } : {})),
      );
    },
    editDraft: (p) => set((s) => (s.draft ? { draft: { ...s.draft, ...p } } : {})),
    async generateDescription() {
      const d = get().draft;
      if (!d || d.generating) return;
      set({ draft: { ...d, generating: true, error: null } });
      try {
        if (d.target.kind === "agent") await api.generatePrDescription(d.target.agentId);
        else await api.generateWorkspacePrDescription(d.target.workspacePath, d.target.targetBranch);
      } catch (e) {
        set((s) => (s.draft ? { draft: { ...s.draft, generating: false, error: errText(e) } } : {}));
      }
    },
    async submitDraft() {
      const d = get().draft;
      if (!d || d.creating) return null;
      if (d.target.kind === "workspace" && !d.title.trim()) {
        set({ draft: { ...d, error: "A title is required" } });
        return null;
      }
      // Nothing is pushed before the user was told what goes where.
      if (d.plan?.refusal || (d.target.kind === "workspace" && !d.plan)) return null;
      set({ draft: { ...d, creating: true, error: null } });
      try {
        const body = d.body.trim() ? d.body : null;
        const result =
          d.target.kind === "agent"
            ? await api.createPr(d.target.agentId, d.title.trim() ? d.title : null, body)
            : await api.createWorkspacePr(d.target.workspacePath, d.target.targetBranch, d.title, body);
        set((s) => (s.draft ? { draft: { ...s.draft, creating: false, result } } : {}));
        return result;
      } catch (e) {
        set((s) => (s.draft ? { draft: { ...s.draft, creating: false, error: errText(e) } } : {}));
        return null;
      }
    },
    closeDraft: () => set({ draft: null }),
    noteAgent: (info) =>
      set((s) => {
        const prev = s.agentPrs[info.id];
        if (!info.pr_url && !prev) return {};
        return { agentPrs: { ...s.agentPrs, [info.id]: { url: info.pr_url, number: prev?.number ?? null, status: info.git_status } } };
      }),
    dismissNotice: (workspace) => patch(workspace, () => ({ notice: null })),
  };
});

interface AgentEvent {
  agent_id: string;
  event: { type: string; message?: string; reason?: string };
}

const GENERATED = new Set(["PrDescriptionGenerated", "WorkspacePrDescriptionGenerated"]);
const FAILED = new Set(["PrDescriptionFailed", "WorkspacePrDescriptionFailed"]);

function draftEventId(d: PrDraft): string {
  return d.target.kind === "agent" ? d.target.agentId : api.workspaceEventId(d.target.workspacePath);
}

// Follows the events of this area; returns the function that stops following them.
export function startForgeEvents(): () => void {
  const stops = [
    listen<AgentEvent>("agent-event", (p) => {
      const d = useForge.getState().draft;
      if (!d || !p?.event || draftEventId(d) !== p.agent_id) return;
      if (GENERATED.has(p.event.type) && typeof p.event.message === "string") {
        const { title, body } = api.splitDescription(p.event.message);
        useForge.setState({ draft: { ...d, title, body, generating: false } });
      } else if (FAILED.has(p.event.type)) {
        const why = p.event.reason;
        useForge.setState({
          draft: {
            ...d,
            generating: false,
            error: why ? `No description could be generated: ${why}` : "No description could be generated",
          },
        });
      }
    }),
    listen<{ agent_id: string; pr_url: string | null; pr_number: number | null }>("pr-created", (p) =>
      useForge.setState((s) => ({
        agentPrs: { ...s.agentPrs, [p.agent_id]: { url: p.pr_url, number: p.pr_number, status: "PrCreated" } },
      })),
    ),
    listen<AgentPrInfo>("git-status-changed", (info) => useForge.getState().noteAgent(info)),
  ];
  return () => stops.forEach((s) => s());
}

// Shared by the shell and the forge panel: the events run while either is mounted.
export const useForgeEvents = sharedEvents(startForgeEvents);
