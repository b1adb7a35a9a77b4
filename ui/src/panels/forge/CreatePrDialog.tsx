import { Dialog } from "../../components/Dialog";
import { useForge, type PrPlan } from "../../stores/forge";
import { openUrl } from "./openUrl";

function PlanLine({ plan, forWorkspace }: { plan: PrPlan | null; forWorkspace: boolean }) {
  if (!plan) return forWorkspace ? <p className="text-text-2">Reading the workspace's branch…</p> : null;
  if (plan.refusal)
    return (
      <p role="alert" className="text-status-error">
        {plan.refusal}
      </p>
    );
  const commits = plan.commits === null ? "" : ` (${plan.commits} commit${plan.commits === 1 ? "" : "s"} not on ${plan.into})`;
  return (
    <p data-testid="pr-plan" className="text-text-1">
      Creating pushes {plan.branch}
      {commits} to {plan.remote ?? "the remote"}, then opens a pull request from it into {plan.into}.
    </p>
  );
}

// The create-pull-request dialog; shown while the store holds a draft. Open it with
// useForge.getState().startCreatePr(agentId) or startCreateWorkspacePr(path, target).
export function CreatePrDialog() {
  const draft = useForge((s) => s.draft);
  const { editDraft, generateDescription, submitDraft, closeDraft } = useForge.getState();
  if (!draft) return null;
  const forWorkspace = draft.target.kind === "workspace";
  const busy = draft.creating || draft.generating;
  if (draft.push) return <PushToPr />;
  return (
    <Dialog title={forWorkspace ? "Create pull request from workspace" : "Create pull request"} onClose={closeDraft} wide>
      {draft.result ? (
        <div className="flex flex-col gap-3 text-sm">
          <p className="text-text-0">Pull request {draft.result.number != null ? `#${draft.result.number} ` : ""}is open.</p>
          {draft.result.url && (
            <button type="button" className="self-start text-accent hover:underline" onClick={() => openUrl(draft.result!.url!)}>
              {draft.result.url}
            </button>
          )}
          <button type="button" className="self-end rounded-sm border border-border px-3 py-1" onClick={closeDraft}>
            Close
          </button>
        </div>
      ) : (
        <form
          className="flex flex-col gap-3 text-sm"
          onSubmit={(e) => {
            e.preventDefault();
            void submitDraft();
          }}
        >
          <PlanLine plan={draft.plan} forWorkspace={forWorkspace} />
          <label className="flex flex-col gap-1">
            <span className="text-text-1">Title</span>
            <input
              aria-label="Title"
              className="rounded-sm border border-border bg-bg-0 px-2 py-1"
              value={draft.title}
              placeholder={forWorkspace ? "Required" : "Agent name and branch when empty"}
              onChange={(e) => editDraft({ title: e.target.value })}
            />
          </label>
          <label className="flex flex-col gap-1">
            <span className="text-text-1">Description</span>
            <textarea
              aria-label="Description"
              className="min-h-[160px] rounded-sm border border-border bg-bg-0 px-2 py-1 font-mono text-xs"
              value={draft.body}
              onChange={(e) => editDraft({ body: e.target.value })}
            />
          </label>
          {draft.error && (
            <p role="alert" className="text-status-error">
              {draft.error}
            </p>
          )}
          <div className="flex items-center justify-between gap-2">
            <button
              type="button"
              disabled={busy}
              className="rounded-sm border border-border px-3 py-1 disabled:opacity-50"
              onClick={() => void generateDescription()}
            >
              {draft.generating ? "Generating…" : "Generate description"}
            </button>
            <div className="flex gap-2">
              <button type="button" className="rounded-sm px-3 py-1 text-text-1" onClick={closeDraft}>
                Cancel
              </button>
              <button
                type="submit"
                disabled={busy || !!draft.plan?.refusal || (forWorkspace && !draft.plan)}
                className="rounded-sm bg-accent px-3 py-1 text-on-accent disabled:opacity-50"
              >
                {draft.creating ? "Creating…" : "Create pull request"}
              </button>
            </div>
          </div>
        </form>
      )}
    </Dialog>
  );
}

// Pushing an agent's commits to the pull request it already has: its progress and outcome.
function PushToPr() {
  const draft = useForge((s) => s.draft);
  const { closeDraft } = useForge.getState();
  if (!draft) return null;
  const number = draft.result?.number != null ? `#${draft.result.number} ` : "";
  return (
    <Dialog title="Push to pull request" onClose={closeDraft} wide>
      <div className="flex flex-col gap-3 text-sm">
        {draft.creating && <p className="text-text-1">Pushing the agent's commits to its pull request…</p>}
        {draft.error && (
          <p role="alert" className="text-status-error">
            {draft.error}
          </p>
        )}
        {draft.result && <p className="text-text-0">Pull request {number}has the agent's commits.</p>}
        {draft.result?.url && (
          <button type="button" className="self-start text-accent hover:underline" onClick={() => openUrl(draft.result!.url!)}>
            {draft.result.url}
          </button>
        )}
        {!draft.creating && (
          <button type="button" className="self-end rounded-sm border border-border px-3 py-1" onClick={closeDraft}>
            Close
          </button>
        )}
      </div>
    </Dialog>
  );
}
