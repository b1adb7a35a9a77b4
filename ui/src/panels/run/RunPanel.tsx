import { useEffect, useMemo, useState } from "react";
import type { PanelProps } from "../registry";
import { usePreferences } from "../../stores/preferences";
import { useRun, type RunTarget } from "../../stores/run";

// The target from the panel's parameters: an agent's worktree, or a workspace.
export function targetFromParams(params: Record<string, unknown> | undefined): RunTarget | null {
  const str = (k: string) => (typeof params?.[k] === "string" && params[k] !== "" ? (params[k] as string) : null);
  const agentId = str("agentId");
  const worktreePath = str("worktreePath");
  const workspacePath = str("workspacePath");
  const label = str("label");
  if (agentId && worktreePath) {
    return { key: `agent:${agentId}`, cwd: worktreePath, workspacePath, label: label ?? agentId };
  }
  if (workspacePath) return workspaceTarget(workspacePath);
  return null;
}

export function workspaceTarget(path: string): RunTarget {
  return { key: `workspace:${path}`, cwd: path, workspacePath: null, label: path.split("/").filter(Boolean).pop() ?? path };
}

const button = "rounded-sm bg-bg-2 px-2 py-0.5 text-text-1 hover:bg-bg-3 disabled:opacity-50";

export function RunPanel({ params }: PanelProps) {
  const fixed = useMemo(() => targetFromParams(params), [params]);
  const recent = usePreferences((s) => s.prefs.recentWorkspaces);
  const autoOpen = usePreferences((s) => s.prefs.autoOpenRunUrl);
  const [chosen, setChosen] = useState<string>("");
  const target = fixed ?? (chosen ? workspaceTarget(chosen) : recent[0] ? workspaceTarget(recent[0]) : null);
  const session = useRun((s) => (target ? s.sessions[target.key] : undefined));
  const run = useRun.getState();

  useEffect(() => {
    if (target) void useRun.getState().detect(target);
    // The key and folder name the target completely.
  }, [target?.key, target?.cwd]);

  if (!target) return <div className="p-3 text-text-3">Open a workspace to run its scripts</div>;
  const busy = session?.status === "starting" || session?.status === "running";
  const scripts = session?.info?.scripts ?? [];

  return (
    <div data-testid="run-panel" className="flex h-full min-h-0 flex-col gap-2 p-2 text-sm">
      <div className="flex items-center gap-2">
        {!fixed && recent.length > 1 ? (
          <select
            aria-label="Workspace"
            value={target.cwd}
            onChange={(e) => setChosen(e.target.value)}
            className="rounded-sm bg-bg-2 px-1 text-text-0"
          >
            {recent.map((w) => (
              <option key={w} value={w}>
                {w}
              </option>
            ))}
          </select>
        ) : (
          <span className="truncate text-text-2" title={target.cwd}>
            {target.label}
          </span>
        )}
        {session?.info && <span className="text-text-3">{session.info.project_type}</span>}
        <span className="flex-1" />
        <label className="flex items-center gap-1 text-text-3">
          <input
            type="checkbox"
            checked={autoOpen}
            onChange={(e) =>
              void usePreferences
                .getState()
                .update({ autoOpenRunUrl: e.target.checked })
                .catch(() => undefined)
            }
          />
          Open address automatically
        </label>
      </div>
      {session?.info && scripts.length === 0 && <div className="text-text-3">No scripts found in this folder</div>}
      {scripts.length > 0 && (
        <div className="flex items-center gap-2">
          <select
            aria-label="Script"
            value={session?.script ?? ""}
            disabled={busy}
            onChange={(e) =>
              useRun.setState({ sessions: { ...useRun.getState().sessions, [target.key]: { ...session!, script: e.target.value } } })
            }
            className="min-w-0 flex-1 rounded-sm bg-bg-2 px-1 text-text-0"
          >
            {scripts.map((s) => (
              <option key={s.name} value={s.name} title={s.command}>
                {s.name} — {s.command}
              </option>
            ))}
          </select>
          {!busy && (
            <button
              type="button"
              className={button}
              disabled={!session?.script}
              onClick={() => void run.start(target.key, session!.script!)}
            >
              Run
            </button>
          )}
          {busy && (
            <button type="button" className={button} onClick={() => void run.stop(target.key)}>
              Stop
            </button>
          )}
          <button
            type="button"
            className={button}
            disabled={!session?.script || session?.status === "starting"}
            onClick={() => void run.restart(target.key)}
          >
            Restart
          </button>
        </div>
      )}
      {session?.urls && session.urls.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {session.urls.map((u) => (
            <button
              key={u}
              type="button"
              data-testid="url-chip"
              className="rounded-full border border-border-subtle px-2 text-accent hover:bg-bg-2"
              onClick={() => void run.openChip(target.key, u)}
            >
              {u}
            </button>
          ))}
        </div>
      )}
      {session?.missing.map((hit) => (
        <div
          key={hit.rel_path}
          role="alert"
          data-testid="missing-asset"
          className="flex items-center gap-2 rounded-sm border border-border-subtle px-2 py-1"
        >
          <span className="min-w-0 flex-1 truncate text-text-1">
            Missing in this worktree: <span className="font-mono">{hit.rel_path}</span>
            {hit.source_rel !== hit.rel_path && <span className="text-text-3"> (found at {hit.source_rel})</span>}
          </span>
          <button type="button" className={button} onClick={() => void run.linkMissing(target.key, hit)}>
            Link from workspace
          </button>
        </div>
      ))}
      {session && Object.keys(session.linked).length > 0 && (
        <div className="text-text-3">
          {Object.entries(session.linked).map(([p, mode]) => (
            <div key={p}>
              {mode === "symlink" ? "Linked" : "Copied"} {p} — restart to use it
            </div>
          ))}
        </div>
      )}
      {session?.notice && <div className="text-status-waiting">{session.notice}</div>}
      {session?.error && (
        <div role="alert" className="text-status-error">
          {session.error}
        </div>
      )}
      <pre
        data-testid="run-output"
        className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap rounded-sm bg-bg-1 p-2 font-mono text-[length:calc(var(--app-font-size)-1px)] text-text-1"
      >
        {session?.output.join("\n")}
      </pre>
    </div>
  );
}
