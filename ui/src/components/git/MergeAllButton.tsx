import { useShallow } from "zustand/react/shallow";
import { useGitActions } from "../../stores/gitActions";
import { useAgents } from "../../stores/agents";
import { mergeAll } from "../../discardChecks";

// Merges every committed agent in turn; stops at the first that does not merge cleanly.
export function MergeAllButton({ names = {} }: { names?: Record<string, string> }) {
  const batch = useGitActions((s) => s.batch);
  const label = (id: string) => names[id] ?? id;
  // Only what is still true: an agent removed since is no longer listed (an undone merge is
  // taken out of the result by the undo).
  const merged = useAgents(useShallow((s) => (batch.result?.merged ?? []).filter((id) => !!s.agents[id])));
  return (
    <div className="flex flex-col gap-1 text-xs">
      <button
        type="button"
        className="self-start rounded-sm border border-border px-2 py-0.5 text-text-1 hover:bg-bg-2 disabled:opacity-50"
        disabled={batch.running}
        onClick={() => void mergeAll()}
      >
        {batch.running ? "Merging all…" : "Merge all committed"}
      </button>
      {batch.running && batch.progress && (
        <div role="status">
          Merged {batch.progress.current} of {batch.progress.total}: {batch.progress.agent_name}
        </div>
      )}
      {batch.error && (
        <div role="alert" className="text-status-error">
          {batch.error}
        </div>
      )}
      {(batch.result || batch.error) && (
        <button
          type="button"
          className="self-start rounded-sm px-1 text-text-3 hover:bg-bg-2"
          onClick={() => useGitActions.setState((s) => ({ batch: { ...s.batch, result: null, error: null } }))}
        >
          Clear result
        </button>
      )}
      {batch.result && (
        <ul aria-label="Merge all result">
          {batch.result.merged.length === 0 && batch.result.failed.length === 0 && <li className="text-text-3">Nothing to merge.</li>}
          {merged.map((id) => (
            <li key={id} className="text-status-success">
              Merged {label(id)}
            </li>
          ))}
          {batch.result.failed.map(([id, why]) => (
            <li key={id} className="text-status-error">
              {why}
            </li>
          ))}
          {batch.result.skipped.map(([id, why]) => (
            <li key={id} className="text-text-3">
              {why}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
