import { useEffect, useState } from "react";
import type { PanelProps } from "../registry";
import { invoke } from "../../bridge";
import { usePreferences } from "../../stores/preferences";
import { emptyWorkspaceForge, useForge, useForgeEvents } from "../../stores/forge";
import type { IssueSummary, PrSummary } from "../../api/forge";
import { Labels } from "./Labels";
import { openUrl } from "./openUrl";

function useWorkspacePath(params?: Record<string, unknown>): string {
  const fallback = usePreferences((s) => s.prefs.agentDefaults.workspace);
  const p = params?.workspacePath;
  return typeof p === "string" && p ? p : fallback;
}

function PrRow({ pr, workspace, opening }: { pr: PrSummary; workspace: string; opening: boolean }) {
  return (
    <li className="flex items-center gap-2 border-b border-border-subtle px-2 py-1">
      <button type="button" className="min-w-0 flex-1 truncate text-left hover:underline" title={pr.url} onClick={() => openUrl(pr.url)}>
        <span className="text-text-2">#{pr.number}</span> {pr.title}
        <span className="ml-1 text-[length:calc(var(--app-font-size)-2px)] text-text-2">{pr.head_branch}</span>
        {pr.author && <span className="ml-1 text-[length:calc(var(--app-font-size)-2px)] text-text-2">by {pr.author}</span>}
      </button>
      <Labels labels={pr.labels} />
      <button
        type="button"
        disabled={opening}
        className="shrink-0 rounded-sm border border-border px-2 text-xs disabled:opacity-50"
        onClick={() => void useForge.getState().openPrAsAgent(workspace, String(pr.number))}
      >
        Open as agent
      </button>
    </li>
  );
}

function IssueRow({ issue, workspace }: { issue: IssueSummary; workspace: string }) {
  return (
    <li className="flex items-center gap-2 border-b border-border-subtle px-2 py-1">
      <button
        type="button"
        className="min-w-0 flex-1 truncate text-left hover:underline"
        onClick={() => void useForge.getState().showIssue(workspace, issue.number)}
      >
        <span className="text-text-2">#{issue.number}</span> {issue.title}
        {issue.comment_count > 0 && (
          <span className="ml-1 text-[length:calc(var(--app-font-size)-2px)] text-text-2">{issue.comment_count} comments</span>
        )}
      </button>
      <Labels labels={issue.labels} />
    </li>
  );
}

function IssueDetail({ workspace }: { workspace: string }) {
  const view = useForge((s) => s.workspaces[workspace]?.issue ?? null);
  const opening = useForge((s) => s.workspaces[workspace]?.opening ?? null);
  const [instruction, setInstruction] = useState("");
  if (!view) return null;
  const c = view.context;
  return (
    <section aria-label={`Issue #${view.number}`} className="flex flex-col gap-2 p-2 text-sm">
      <div className="flex items-center gap-2">
        <button type="button" className="text-text-2 hover:underline" onClick={() => useForge.getState().closeIssue(workspace)}>
          ← Issues
        </button>
        <h3 className="flex-1 font-semibold text-text-0">
          #{view.number} {c?.title ?? ""}
        </h3>
      </div>
      {view.loading && <p className="text-text-2">Loading…</p>}
      {view.error && (
        <p role="alert" className="text-status-error">
          {view.error}
        </p>
      )}
      {c && (
        <>
          <Labels labels={c.labels} />
          {c.assignees.length > 0 && <p className="text-xs text-text-2">Assigned to {c.assignees.map((a) => "@" + a).join(", ")}</p>}
          <p className="whitespace-pre-wrap text-text-1">{c.body ?? "No description."}</p>
          <ol className="flex flex-col gap-2">
            {c.comments.map((cm, i) => (
              <li key={i} className="rounded-sm border border-border-subtle p-2">
                <span className="text-xs font-semibold text-text-0">@{cm.author}</span>
                <p className="whitespace-pre-wrap text-text-1">{cm.body}</p>
              </li>
            ))}
          </ol>
          <div className="flex gap-2">
            <input
              aria-label="Instruction for the agent"
              className="flex-1 rounded-sm border border-border bg-bg-0 px-2 py-1"
              placeholder="Optional instruction"
              value={instruction}
              onChange={(e) => setInstruction(e.target.value)}
            />
            <button
              type="button"
              disabled={opening !== null}
              className="rounded-sm bg-accent px-3 py-1 text-on-accent disabled:opacity-50"
              onClick={() => void useForge.getState().openIssueAsAgent(workspace, String(view.number), instruction)}
            >
              Open as agent
            </button>
          </div>
        </>
      )}
    </section>
  );
}

export function ForgePanel({ params }: PanelProps) {
  useForgeEvents();
  const workspace = useWorkspacePath(params);
  const state = useForge((s) => s.workspaces[workspace]) ?? emptyWorkspaceForge();
  const [tab, setTab] = useState<"prs" | "issues">("prs");

  useEffect(() => {
    if (!workspace) return;
    void useForge.getState().loadPrs(workspace);
    void useForge.getState().loadIssues(workspace);
  }, [workspace]);

  if (!workspace) return <p className="p-3 text-sm text-text-2">Choose a workspace to see its pull requests and issues.</p>;
  const list = tab === "prs" ? state.prs : state.issues;
  return (
    <div className="flex h-full flex-col text-sm">
      <div role="tablist" className="flex items-center gap-1 border-b border-border-subtle px-2 py-1">
        <button
          role="tab"
          aria-selected={tab === "prs"}
          type="button"
          className="rounded-sm px-2 aria-selected:bg-bg-2"
          onClick={() => setTab("prs")}
        >
          Pull requests ({state.prs.items.length})
        </button>
        <button
          role="tab"
          aria-selected={tab === "issues"}
          type="button"
          className="rounded-sm px-2 aria-selected:bg-bg-2"
          onClick={() => setTab("issues")}
        >
          Issues ({state.issues.items.length})
        </button>
        <span className="flex-1" />
        <button
          type="button"
          className="rounded-sm px-2 text-text-1 hover:bg-bg-2"
          onClick={() => {
            // The target is the repository's main line; the dialog shows it.
            void invoke<string>("get_default_branch", { workspacePath: workspace })
              .catch(() => "main")
              .then((target) => useForge.getState().startCreateWorkspacePr(workspace, target || "main"));
          }}
        >
          New pull request
        </button>
        <button
          type="button"
          aria-label="Refresh"
          className="rounded-sm px-2 text-text-2 hover:bg-bg-2"
          onClick={() => {
            void useForge.getState().loadPrs(workspace, true);
            void useForge.getState().loadIssues(workspace, true);
            void useForge.getState().refreshStates();
          }}
        >
          ⟳
        </button>
      </div>
      {state.notice && (
        <p
          role={state.notice.kind === "error" ? "alert" : "status"}
          className={"px-2 py-1 " + (state.notice.kind === "error" ? "text-status-error" : "text-text-1")}
        >
          {state.notice.text}
        </p>
      )}
      <div className="min-h-0 flex-1 overflow-auto">
        {tab === "issues" && state.issue ? (
          <IssueDetail workspace={workspace} />
        ) : (
          <>
            {list.loading && <p className="p-2 text-text-2">Loading…</p>}
            {list.error && (
              <p role="alert" className="p-2 text-status-error">
                {list.error}
              </p>
            )}
            {list.loaded && !list.error && list.items.length === 0 && (
              <p className="p-2 text-text-2">
                {tab === "prs" ? "No open pull requests." : "No open issues."}{" "}
                {/* The list is empty as well where it cannot be read at all: say what it needs. */}
                <span className="text-text-3">
                  They are read from the repository's GitHub, GitLab or Gitea remote through its program (gh, glab or tea), installed and
                  signed in; without those the list stays empty.
                </span>
              </p>
            )}
            <ul>
              {tab === "prs"
                ? state.prs.items.map((pr) => <PrRow key={pr.number} pr={pr} workspace={workspace} opening={state.opening !== null} />)
                : state.issues.items.map((is) => <IssueRow key={is.number} issue={is} workspace={workspace} />)}
            </ul>
          </>
        )}
      </div>
    </div>
  );
}
