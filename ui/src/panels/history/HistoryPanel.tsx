import { useEffect } from "react";
import type { CommitInfo } from "../../api/git";
import { emptyHistory, useHistory } from "../../stores/history";
import { useViewerTabs, workspaceOwner } from "../../stores/viewerTabs";
import type { PanelProps } from "../registry";
import { TabbedViewer } from "../review/TabbedViewer";
import { MergeAllButton } from "../../components/git/MergeAllButton";
import { WorkspaceSyncBar } from "../../components/git/WorkspaceSyncBar";
import { useAgentNames } from "../../stores/agents";

function when(ts: number): string {
  return ts > 0 ? new Date(ts * 1000).toLocaleString() : "";
}

function CommitRow({ workspacePath, commit }: { workspacePath: string; commit: CommitInfo }) {
  const files = useHistory((s) => s.byWorkspace[workspacePath]?.commitFiles[commit.hash]);
  const owner = workspaceOwner(workspacePath);
  const open = (path: string, pin: boolean) =>
    useViewerTabs.getState().open(owner, { type: "commit-diff", workspacePath, hash: commit.hash, path }, { pin });
  return (
    <li data-testid="commit-row">
      <div
        className="flex cursor-pointer gap-2 px-2 py-0.5 hover:bg-bg-2"
        title={commit.body || commit.message}
        onClick={() => void useHistory.getState().toggleCommit(workspacePath, commit.hash)}
      >
        <span className="font-mono text-text-3">{commit.short_hash}</span>
        <span className="min-w-0 flex-1 truncate">{commit.message}</span>
        <span className="text-text-3">{commit.author}</span>
        <span className="text-text-3">{when(commit.timestamp)}</span>
      </div>
      {files?.status === "loading" && <div className="pl-8 text-text-3">Loading…</div>}
      {files?.status === "error" && <div className="pl-8 text-status-error">{files.error}</div>}
      {files?.status === "ready" && (
        <ul className="pl-8">
          {files.files.map((f) => (
            <li
              key={f.path}
              data-testid="commit-file"
              className="flex cursor-pointer gap-2 hover:bg-bg-2"
              onClick={() => open(f.path, false)}
              onDoubleClick={() => open(f.path, true)}
            >
              <span className="min-w-0 flex-1 truncate">{f.path}</span>
              <span className="text-status-success">+{f.insertions}</span>
              <span className="text-status-error">−{f.deletions}</span>
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

// The workspace's branch against its remote and the commits on either side.
export function HistoryPanel({ params }: PanelProps) {
  const workspacePath = typeof params?.workspacePath === "string" ? params.workspacePath : "";
  const h = useHistory((s) => s.byWorkspace[workspacePath]) ?? emptyHistory();
  const names = useAgentNames();

  useEffect(() => {
    if (workspacePath) void useHistory.getState().load(workspacePath);
  }, [workspacePath]);

  if (!workspacePath) return <div className="p-3 text-text-3">No workspace selected</div>;
  const status = h.status;
  return (
    <div className="flex h-full min-h-0">
      <div className="flex w-96 min-w-64 shrink flex-col border-r border-border-subtle">
        <div className="border-b border-border-subtle px-2 py-1">
          <WorkspaceSyncBar workspacePath={workspacePath} />
          <MergeAllButton names={names} />
        </div>
        <div data-testid="branch-status" className="flex items-center gap-2 border-b border-border-subtle px-2 py-1">
          {status ? (
            <span className="flex-1">
              {status.local_branch}
              {status.remote_branch ? ` → ${status.remote_branch}` : status.has_remote ? " (no upstream)" : " (no remote)"}
              {status.remote_branch && ` · ↑${status.ahead} ↓${status.behind}`}
            </span>
          ) : (
            <span className="flex-1 text-text-3">{h.loading ? "Loading…" : ""}</span>
          )}
          <select
            aria-label="Compare with"
            value={h.target ?? ""}
            onChange={(e) => void useHistory.getState().setTarget(workspacePath, e.target.value || null)}
            className="rounded-sm bg-bg-2 px-1"
          >
            <option value="">Default branch</option>
            {h.branches.map((b) => (
              <option key={b} value={b}>
                {b}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="rounded-sm px-2 text-text-2 hover:bg-bg-2"
            onClick={() => void useHistory.getState().load(workspacePath)}
          >
            Refresh
          </button>
        </div>
        {h.error && <div className="px-2 py-1 text-status-error">{h.error}</div>}
        <div className="min-h-0 flex-1 overflow-auto">
          {(["ahead", "behind"] as const).map((side) => (
            <section key={side} data-testid={`commits-${side}`}>
              <h3 className="px-2 pt-2 text-[length:calc(var(--app-font-size)-2px)] uppercase tracking-wide text-text-3">
                {side === "ahead" ? "Outgoing" : "Incoming"} ({h.commits?.[side].length ?? 0})
              </h3>
              <ul>
                {(h.commits?.[side] ?? []).map((c) => (
                  <CommitRow key={c.hash} workspacePath={workspacePath} commit={c} />
                ))}
              </ul>
            </section>
          ))}
        </div>
      </div>
      <div className="min-w-60 flex-1">
        <TabbedViewer owner={workspaceOwner(workspacePath)} />
      </div>
    </div>
  );
}
