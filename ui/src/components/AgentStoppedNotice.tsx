import { agentName, canRestart, useAgents } from "../stores/agents";

// Said plainly in an agent's panels while its program does not run: the work in its
// worktree can still be reviewed and committed, and Restart is at hand.
export function AgentStoppedNotice({ agentId }: { agentId: string }) {
  const entry = useAgents((s) => s.agents[agentId]);
  const pending = useAgents((s) => !!s.pending[agentId]);
  if (!entry) {
    return (
      <div role="status" className="border-b border-border-subtle px-2 py-1 text-text-2">
        This agent was removed.
      </div>
    );
  }
  if (entry.live) return null;
  return (
    <div role="status" className="flex items-center gap-2 border-b border-border-subtle px-2 py-1 text-text-2">
      <span className="min-w-0 flex-1">
        {agentName(entry)} is stopped{entry.restored ? " (saved from the last session)" : ""}. Its worktree is kept.
      </span>
      <button
        type="button"
        className="shrink-0 rounded-sm border border-border px-2 py-0.5 text-xs text-text-1 hover:bg-bg-2 disabled:opacity-50"
        disabled={!canRestart(entry) || pending || !!entry.busy}
        onClick={() => void useAgents.getState().restart(agentId)}
      >
        Restart
      </button>
    </div>
  );
}
