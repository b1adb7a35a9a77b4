import { useEffect, useState } from "react";
import type { GitStatus } from "../../api/gitActions";
import { emptyAgentGit, useGitActions } from "../../stores/gitActions";
import { CommitDialog } from "./CommitDialog";
import { MergeDialog } from "./MergeDialog";
import { NoticeLine } from "./NoticeLine";
import { AgentPrBadge } from "../../panels/forge/AgentPrBadge";
import { useForge } from "../../stores/forge";
import { undoMerge } from "../../discardChecks";
import { useGitDialogRequest } from "../../stores/gitDialogRequest";
import { useAgents } from "../../stores/agents";

export interface GitActionsAgent {
  id: string;
  name: string;
  workspace_path: string | null;
  worktree_branch: string | null;
  git_status: GitStatus;
  pr_url?: string | null;
}

// The last undo of this merge was refused for good (its branch moved on).
export function mergeUndoRefused(
  state: { undoRefused: { preMerge: string | null } | null; info: { pre_merge_hash: string | null } | null },
  agentId: string,
): boolean {
  if (!state.undoRefused) return false;
  const current = state.info?.pre_merge_hash ?? useAgents.getState().agents[agentId]?.info.pre_merge_hash ?? null;
  return state.undoRefused.preMerge === current;
}

// The agent's git status in words; none where nothing happened yet.
export const GIT_STATUS_WORD: Record<GitStatus, string> = {
  None: "",
  Committed: "committed",
  Merging: "merging",
  Merged: "merged",
  Conflicted: "merge conflicts",
  PrCreated: "pull request open",
  PrClosed: "pull request closed",
  Unknown: "",
};

const button = "rounded-sm border border-border px-2 py-0.5 text-xs text-text-1 hover:bg-bg-2 disabled:opacity-50";

// Commit, merge, push, pull request and undo for one agent, with the outcome of the last action.
export function GitActionsBar({ agent }: { agent: GitActionsAgent }) {
  const state = useGitActions((s) => s.agents[agent.id]) ?? emptyAgentGit();
  const wsBusy = useGitActions((s) => (agent.workspace_path ? s.workspaces[agent.workspace_path]?.busy : null));
  const actions = useGitActions.getState();
  const [dialog, setDialog] = useState<"commit" | "merge" | null>(null);
  // Commit and Merge asked for from a menu or the palette open here.
  const requested = useGitDialogRequest((s) => (s.pending?.agentId === agent.id ? s.pending.dialog : null));
  useEffect(() => {
    if (requested) setDialog(useGitDialogRequest.getState().take(agent.id));
  }, [requested, agent.id]);
  // The live status from events wins over the one the caller passed.
  const status: GitStatus = state.info?.git_status ?? agent.git_status;
  // An agent with an open pull request (opened from it, or one it made) adds its commits
  // there: create_pr pushes to that pull request's branch and opens no second one.
  const knownPr = useForge((s) => s.agentPrs[agent.id]);
  const prUrl = knownPr?.url ?? agent.pr_url ?? null;
  const onPr = !!prUrl && status !== "Merged" && status !== "PrClosed";
  const busy = !!state.busy;
  const hasWorkspace = !!agent.workspace_path;

  return (
    <div className="flex flex-col gap-1 border-b border-border-subtle px-2 py-1" aria-label={`Git actions of ${agent.name}`}>
      <div className="flex flex-wrap items-center gap-1">
        <button type="button" className={button} disabled={busy} onClick={() => setDialog("commit")}>
          Commit
        </button>
        <button type="button" className={button} disabled={busy || !hasWorkspace} onClick={() => setDialog("merge")}>
          Merge
        </button>
        <button
          type="button"
          className={button}
          disabled={busy || !hasWorkspace || !agent.worktree_branch || !!wsBusy}
          onClick={() => void actions.pushAgent(agent.id, agent.workspace_path!, agent.worktree_branch!)}
        >
          Push
        </button>
        <button
          type="button"
          className={button}
          disabled={busy || !hasWorkspace || !agent.worktree_branch}
          onClick={() => (onPr ? void useForge.getState().pushToPr(agent.id) : useForge.getState().startCreatePr(agent.id))}
        >
          {onPr ? "Push to PR" : "Create PR"}
        </button>
        <AgentPrBadge agentId={agent.id} prUrl={agent.pr_url} gitStatus={status} />
        {status === "Committed" && (
          <button type="button" className={button} disabled={busy} onClick={() => void actions.undoLastCommit(agent.id)}>
            Undo commit
          </button>
        )}
        {status === "Merged" && !mergeUndoRefused(state, agent.id) && (
          <button type="button" className={button} disabled={busy} onClick={() => void undoMerge(agent.id)}>
            Undo merge
          </button>
        )}
        {status === "Conflicted" && (
          <button type="button" className={button} disabled={busy} onClick={() => setDialog("merge")}>
            Show conflicts
          </button>
        )}
        {GIT_STATUS_WORD[status] && (
          <span className="ml-auto text-xs text-text-3" data-testid="git-status">
            {GIT_STATUS_WORD[status]}
          </span>
        )}
      </div>
      {/* An open dialog shows its own action's outcome. */}
      {!dialog && <NoticeLine notice={state.notice} busy={state.busy} />}
      {dialog === "commit" && <CommitDialog agentId={agent.id} agentName={agent.name} onClose={() => setDialog(null)} />}
      {dialog === "merge" && <MergeDialog agentId={agent.id} agentName={agent.name} onClose={() => setDialog(null)} />}
    </div>
  );
}
