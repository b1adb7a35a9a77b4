import { useEffect, useState } from "react";
import { Dialog } from "../Dialog";
import { emptyAgentGit, useGitActions } from "../../stores/gitActions";
import { NoticeLine } from "./NoticeLine";

// Commit an agent's work with a typed or generated message.
export function CommitDialog({
  agentId,
  agentName,
  files,
  onClose,
}: {
  agentId: string;
  agentName: string;
  files?: string[] | null;
  onClose(): void;
}) {
  const state = useGitActions((s) => s.agents[agentId]) ?? emptyAgentGit();
  const { commit, generateCommitMessage } = useGitActions.getState();
  const [message, setMessage] = useState("");
  const draft = state.commitDraft;

  // A generated text replaces the field once it arrives.
  useEffect(() => {
    if (!draft.generating && draft.text) setMessage(draft.text);
  }, [draft.generating, draft.text]);

  const submit = async () => {
    await commit(agentId, message.trim() ? message : null, files ?? null);
    const after = useGitActions.getState().agents[agentId];
    if (after && after.notice?.place === "commit" && after.notice.kind === "ok") onClose();
  };

  return (
    <Dialog title={`Commit ${agentName}’s changes`} onClose={onClose}>
      <label className="mb-1 block text-xs text-text-2" htmlFor="commit-message">
        Message (left empty, one is made from the changed files)
      </label>
      <textarea
        id="commit-message"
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
          className="rounded-sm border border-border px-3 py-1 text-xs text-text-1 hover:bg-bg-2 disabled:opacity-50"
          disabled={draft.generating}
          onClick={() => void generateCommitMessage(agentId, files ?? null)}
        >
          {draft.generating ? "Generating…" : "Generate message"}
        </button>
        <button
          type="button"
          className="rounded-sm bg-accent px-3 py-1 text-xs text-on-accent disabled:opacity-50"
          disabled={!!state.busy}
          onClick={() => void submit()}
        >
          Commit
        </button>
      </div>
      <div className="mt-2">
        <NoticeLine
          notice={state.notice?.place === "commit" ? state.notice : null}
          busy={state.busyPlace === "commit" ? state.busy : null}
        />
      </div>
    </Dialog>
  );
}
