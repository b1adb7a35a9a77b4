import { useGitActions } from "../../stores/gitActions";
import { ConflictList } from "./ConflictList";
import { NoticeLine } from "./NoticeLine";

const button = "rounded-sm border border-border px-2 py-0.5 text-xs text-text-1 hover:bg-bg-2 disabled:opacity-50";

// Pull and push of the workspace itself, with what came of them.
export function WorkspaceSyncBar({ workspacePath }: { workspacePath: string }) {
  const ws = useGitActions((s) => s.workspaces[workspacePath]);
  const actions = useGitActions.getState();
  const busy = !!ws?.busy;
  return (
    <div className="flex flex-col gap-1 px-2 py-1" aria-label="Workspace sync">
      <div className="flex gap-1">
        <button type="button" className={button} disabled={busy} onClick={() => void actions.pull(workspacePath)}>
          Pull
        </button>
        <button type="button" className={button} disabled={busy} onClick={() => void actions.push(workspacePath)}>
          Push
        </button>
      </div>
      <NoticeLine notice={ws?.notice ?? null} busy={ws?.busy ?? null} />
      {ws?.conflicts && ws.conflicts.length > 0 && (
        <div>
          <ConflictList conflicts={ws.conflicts} />
          <div className="flex gap-1">
            <button type="button" className={button} disabled={busy} onClick={() => void actions.resolvePull(workspacePath)}>
              Resolve with agent
            </button>
            <button type="button" className={button} disabled={busy} onClick={() => void actions.abortPull(workspacePath)}>
              Abort pull
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
