import { useEffect, useState } from "react";
import { Dialog } from "../Dialog";
import type { MergeStrategy } from "../../api/gitActions";
import { emptyAgentGit, useGitActions } from "../../stores/gitActions";
import { ConflictList } from "./ConflictList";
import { NoticeLine } from "./NoticeLine";

// Merge an agent's branch into the workspace; conflicts are shown in place with the ways out.
export function MergeDialog({ agentId, agentName, onClose }: { agentId: string; agentName: string; onClose(): void }) {
  const state = useGitActions((s) => s.agents[agentId]) ?? emptyAgentGit();
  const actions = useGitActions.getState();
  const [strategy, setStrategy] = useState<MergeStrategy>("Squash");
  const [message, setMessage] = useState("");
  const draft = state.mergeDraft;

  useEffect(() => {
    void useGitActions.getState().proposeMergeMessage(agentId);
  }, [agentId]);
  useEffect(() => {
    if (!draft.generating && draft.text) setMessage(draft.text);
  }, [draft.generating, draft.text]);

  const merge = async () => {
    const r = await actions.merge(agentId, strategy, message.trim() ? message : null);
    if (r?.success && !r.stash_warning) onClose();
  };
  const conflicts = state.conflicts;

  return (
    <Dialog title={`Merge ${agentName}`} onClose={onClose} wide>
      {conflicts && conflicts.length > 0 ? (
        <div>
          <div className="text-xs text-text-1">
            The merge stopped in conflicts. The workspace stays in the merge until you abort it or the conflicts are resolved.
          </div>
          <ConflictList conflicts={conflicts} />
          <div className="flex gap-2">
            <button
              type="button"
              className="rounded-sm bg-accent px-3 py-1 text-xs text-on-accent disabled:opacity-50"
              disabled={!!state.busy}
              onClick={() => void actions.resolveConflicts(agentId)}
            >
              Resolve with agent
            </button>
            <button
              type="button"
              className="rounded-sm border border-border px-3 py-1 text-xs text-text-1 disabled:opacity-50"
              disabled={!!state.busy}
              onClick={() => void actions.abortMerge(agentId)}
            >
              Abort merge
            </button>
          </div>
        </div>
      ) : (
        <div>
          <fieldset className="mb-2 flex gap-4 text-xs text-text-1">
            <legend className="sr-only">Strategy</legend>
            <label className="flex items-center gap-1">
              <input type="radio" name="strategy" checked={strategy === "Squash"} onChange={() => setStrategy("Squash")} />
              Squash into one commit
            </label>
            <label className="flex items-center gap-1">
              <input type="radio" name="strategy" checked={strategy === "MergeCommit"} onChange={() => setStrategy("MergeCommit")} />
              Merge commit
            </label>
          </fieldset>
          <label className="mb-1 block text-xs text-text-2" htmlFor="merge-message">
            Message
          </label>
          <textarea
            id="merge-message"
            className="h-32 w-full rounded-sm border border-border bg-bg-0 p-2 font-mono text-xs text-text-0"
            value={message}
            onChange={(e) => setMessage(e.target.value)}
          />
          {draft.failed && (
            <div className="text-xs text-status-waiting">
              {draft.reason ? `No message could be generated: ${draft.reason}` : "No message could be generated."}
            </div>
          )}
          <div className="mt-3 flex items-center justify-between gap-2">
            <button
              type="button"
              className="rounded-sm border border-border px-3 py-1 text-xs text-text-1 disabled:opacity-50"
              disabled={draft.generating}
              onClick={() => void actions.generateMergeMessage(agentId)}
            >
              {draft.generating ? "Generating…" : "Generate message"}
            </button>
            <button
              type="button"
              className="rounded-sm bg-accent px-3 py-1 text-xs text-on-accent disabled:opacity-50"
              disabled={!!state.busy}
              onClick={() => void merge()}
            >
              Merge
            </button>
          </div>
        </div>
      )}
      <div className="mt-2">
        <NoticeLine notice={state.notice?.place === "merge" ? state.notice : null} busy={state.busyPlace === "merge" ? state.busy : null} />
      </div>
    </Dialog>
  );
}
