import { useShallow } from "zustand/react/shallow";
import { kindLabel } from "../../agentCommands";
import {
  activitySummary,
  agentName,
  agentWorkspace,
  canRestart,
  PHASE_LABEL,
  useActivityCounts,
  useAgents,
  useQuiet,
  workspaceLabel,
  type AgentEntry,
} from "../../stores/agents";
import { stateLabel } from "../../components/Sidebar";
import { TerminalView } from "../../components/LazyTerminalView";
import { agentSource } from "../../terminal/sources";
import { removeAgent } from "../../discardChecks";

// The selected agent: its terminal with the actions on it.
// Apart from the panel, so that an agent going quiet re-renders only this text and never
// the terminal beside it (which would take the focus back).
function StateLabel({ entry }: { entry: AgentEntry }) {
  const quiet = useQuiet((s) => !!s.quiet[entry.info.id]);
  return <>{stateLabel(entry, quiet)}</>;
}

export function AgentsPanel() {
  const { entry, pending, failure } = useAgents(
    useShallow((s) => ({
      entry: s.selectedId ? s.agents[s.selectedId] : undefined,
      pending: s.selectedId ? s.pending[s.selectedId] : undefined,
      failure: s.selectedId ? s.failures.find((f) => f.agentId === s.selectedId) : undefined,
    })),
  );
  const counts = useActivityCounts();

  if (!entry) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-2 p-4 text-text-2">
        <div className="text-text-1">{activitySummary(counts)}</div>
        <div className="text-text-3">Select an agent in the sidebar, or start one from the command palette.</div>
      </div>
    );
  }
  const a = useAgents.getState();
  const id = entry.info.id;
  const btn = "shrink-0 rounded-sm px-2 py-0.5 text-text-1 hover:bg-bg-3 disabled:opacity-40";
  return (
    <div className="flex h-full flex-col" data-testid="agent-view">
      {/* The names give way first (shortened, whole on hover); only when even the buttons do not
          fit do they move, together, to a second line. Nothing is cut off. */}
      <header className="flex min-w-0 flex-wrap items-center gap-x-2 border-b border-border-subtle bg-bg-1 px-2 py-1 text-[length:calc(var(--app-font-size)-1px)]">
        <div className="flex min-w-0 flex-1 basis-32 items-center gap-2 whitespace-nowrap">
          <span className="min-w-0 shrink truncate font-medium text-text-0" title={agentName(entry)}>
            {agentName(entry)}
          </span>
          <span className="min-w-0 shrink-[3] truncate text-text-3" title={entry.info.worktree_path ?? undefined}>
            {kindLabel(entry.info.agent_type)} · {workspaceLabel(agentWorkspace(entry.info))}
            {entry.info.worktree_branch ? ` · ${entry.info.worktree_branch}` : ""}
          </span>
          <span data-testid="agent-view-state" className="shrink-0 text-text-2">
            {pending ? PHASE_LABEL[pending.phase] : <StateLabel entry={entry} />}
          </span>
        </div>
        <div className="ml-auto flex shrink-0 items-center">
          <button
            type="button"
            className={btn}
            disabled={!canRestart(entry) || !!pending || !!entry.busy}
            onClick={() => void a.restart(id)}
          >
            Restart
          </button>
          <button type="button" className={btn} disabled={!entry.live || !!entry.busy} onClick={() => void a.stop(id)}>
            Stop
          </button>
          <button type="button" className={btn + " hover:text-status-error"} disabled={!!entry.busy} onClick={() => void removeAgent(id)}>
            Remove
          </button>
        </div>
      </header>
      {(entry.notice || failure) && (
        <div role="alert" className="border-b border-border-subtle px-2 py-1 text-status-error">
          {entry.notice ?? failure?.error}
        </div>
      )}
      <div className="min-h-0 flex-1">
        <TerminalView key={`${id}:${entry.epoch}`} source={agentSource(entry)} autoFocus />
      </div>
    </div>
  );
}
