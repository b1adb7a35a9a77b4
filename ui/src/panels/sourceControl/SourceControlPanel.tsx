import { useEffect } from "react";
import type { FileChange } from "../../api/git";
import { countsOf, groupChanges, useChanges } from "../../stores/changes";
import { useViewerTabs } from "../../stores/viewerTabs";
import type { PanelProps } from "../registry";
import { TabbedViewer } from "../review/TabbedViewer";
import { GitActionsBar } from "../../components/git/GitActionsBar";
import { agentName, useAgents } from "../../stores/agents";
import { AgentStoppedNotice } from "../../components/AgentStoppedNotice";

const STATUS_LETTER: Record<FileChange["status"], string> = {
  Added: "A",
  Modified: "M",
  Deleted: "D",
  Renamed: "R",
  Unknown: "?",
};

function ChangeRow({ agentId, change }: { agentId: string; change: FileChange }) {
  const open = (pin: boolean) => useViewerTabs.getState().open(agentId, { type: "agent-diff", agentId, path: change.path }, { pin });
  const slash = change.path.lastIndexOf("/");
  return (
    <li
      data-testid="change-row"
      title={change.path}
      className="flex cursor-pointer items-center gap-2 rounded-sm px-2 py-0.5 hover:bg-bg-2"
      onClick={() => open(false)}
      onDoubleClick={() => open(true)}
    >
      <span className="w-3 text-text-3">{STATUS_LETTER[change.status]}</span>
      <span className="min-w-0 flex-1 truncate">
        {change.path.slice(slash + 1)}
        {slash > 0 && <span className="ml-1 text-text-3">{change.path.slice(0, slash)}</span>}
      </span>
      <span className="text-status-success">+{change.insertions}</span>
      <span className="text-status-error">−{change.deletions}</span>
    </li>
  );
}

function Group({ title, agentId, changes }: { title: string; agentId: string; changes: FileChange[] }) {
  return (
    <section data-testid={`group-${title.toLowerCase()}`}>
      <h3 className="px-2 pt-2 text-[length:calc(var(--app-font-size)-2px)] uppercase tracking-wide text-text-3">
        {title} ({changes.length})
      </h3>
      {changes.length === 0 ? (
        <div className="px-2 py-0.5 text-text-3">None</div>
      ) : (
        <ul>
          {changes.map((c) => (
            <ChangeRow key={c.path} agentId={agentId} change={c} />
          ))}
        </ul>
      )}
    </section>
  );
}

// One agent's changed files, uncommitted and committed, beside the diff tabs.
export function SourceControlPanel({ params }: PanelProps) {
  const agentId = typeof params?.agentId === "string" ? params.agentId : "";
  const record = useChanges((s) => s.byAgent[agentId]);
  const entry = useAgents((s) => s.agents[agentId]);
  const info = entry?.info;
  const name = entry ? agentName(entry) : "";
  // A restart (a new epoch) or a stop reads the changes anew, so an old error does not stay.
  const epoch = entry?.epoch ?? 0;
  const live = entry?.live ?? false;
  const error = useChanges((s) => s.agentErrors[agentId] ?? null);

  useEffect(() => {
    if (agentId) void useChanges.getState().refreshAgent(agentId);
  }, [agentId, epoch, live]);

  if (!agentId) return <div className="p-3 text-text-3">No agent selected</div>;
  const { uncommitted, committed } = groupChanges(record?.changes ?? []);
  const counts = countsOf(record);
  return (
    <div className="flex h-full min-h-0">
      <div className="flex w-72 min-w-48 shrink flex-col border-r border-border-subtle">
        <AgentStoppedNotice agentId={agentId} />
        {info && <GitActionsBar agent={{ ...info, name }} />}
        <div className="flex items-center gap-2 border-b border-border-subtle px-2 py-1">
          <span data-testid="change-summary" className="flex-1 text-text-2">
            {counts.files} file{counts.files === 1 ? "" : "s"} · <span className="text-status-success">+{counts.insertions}</span>{" "}
            <span className="text-status-error">−{counts.deletions}</span>
          </span>
          <button
            type="button"
            className="rounded-sm px-2 py-0.5 text-text-2 hover:bg-bg-2"
            onClick={() => void useChanges.getState().refreshAgent(agentId)}
          >
            Refresh
          </button>
        </div>
        {error && <div className="px-2 py-1 text-status-error">{error}</div>}
        <div className="min-h-0 flex-1 overflow-auto">
          <Group title="Uncommitted" agentId={agentId} changes={uncommitted} />
          <Group title="Committed" agentId={agentId} changes={committed} />
        </div>
      </div>
      <div className="min-w-60 flex-1">
        <TabbedViewer owner={agentId} />
      </div>
    </div>
  );
}
