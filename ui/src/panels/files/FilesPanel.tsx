import { useEffect, useMemo, useState } from "react";
import { List, type RowComponentProps } from "react-window";
import * as api from "../../api/files";
import type { FileEntry } from "../../api/files";
import { useViewerTabs, workspaceOwner, type TabSource } from "../../stores/viewerTabs";
import type { PanelProps } from "../registry";
import { TabbedViewer } from "../review/TabbedViewer";
import { fuzzyFilter } from "./fuzzy";
import { openContextMenu } from "../../components/ContextMenu";
import { revealTarget } from "../../reveal";
import { useAgents } from "../../stores/agents";
import { AgentStoppedNotice } from "../../components/AgentStoppedNotice";

interface Row {
  entry: FileEntry;
  depth: number;
}

// Rows of the browser: without a filter the tree with folders folded as the user left
// them; with one the matching files, best first.
export function visibleRows(entries: FileEntry[], expanded: Set<string>, query: string): Row[] {
  if (query.trim() !== "") {
    const files = entries.filter((e) => !e.is_dir);
    return fuzzyFilter(files, query, (e) => e.path).map((entry) => ({ entry, depth: 0 }));
  }
  const rows: Row[] = [];
  for (const entry of entries) {
    const parts = entry.path.split("/");
    let shown = true;
    for (let k = 1; k < parts.length && shown; k++) shown = expanded.has(parts.slice(0, k).join("/"));
    if (shown) rows.push({ entry, depth: parts.length - 1 });
  }
  return rows;
}

interface RowData {
  rows: Row[];
  filtered: boolean;
  expanded: Set<string>;
  toggle(path: string): void;
  open(path: string, pin: boolean): void;
  reveal(path: string): void;
}

function FileRow({ index, style, rows, filtered, expanded, toggle, open, reveal }: RowComponentProps<RowData>) {
  const { entry, depth } = rows[index];
  const name = filtered ? entry.path : (entry.path.split("/").pop() ?? entry.path);
  return (
    <div
      style={style}
      data-testid="file-row"
      title={entry.path}
      className="flex cursor-pointer items-center gap-1 truncate px-2 hover:bg-bg-2 focus:bg-bg-2 focus:outline-none"
      // Reached by Tab, so Enter opens it and Shift+F10 opens its menu.
      tabIndex={0}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || e.key !== "Enter") return;
        e.preventDefault();
        if (entry.is_dir) toggle(entry.path);
        else open(entry.path, true);
      }}
      onClick={() => (entry.is_dir ? toggle(entry.path) : open(entry.path, false))}
      onDoubleClick={() => !entry.is_dir && open(entry.path, true)}
      onContextMenu={(e) => openContextMenu(e, [{ id: "reveal", label: "Reveal in File Manager", run: () => reveal(entry.path) }])}
    >
      <span className="inline-block" style={{ width: depth * 12 }} />
      <span className="w-3 text-text-3">{entry.is_dir ? (expanded.has(entry.path) ? "▾" : "▸") : ""}</span>
      <span className={entry.is_dir ? "text-text-1" : "text-text-0"}>{name}</span>
      {entry.is_symlink && <span className="text-text-3">→</span>}
    </div>
  );
}

// Browses an agent's worktree (params.agentId) or a workspace (params.workspacePath).
export function FilesPanel({ params }: PanelProps) {
  const agentId = typeof params?.agentId === "string" ? params.agentId : null;
  const workspacePath = typeof params?.workspacePath === "string" ? params.workspacePath : null;
  const owner = agentId ?? (workspacePath ? workspaceOwner(workspacePath) : "");
  // A restart or a stop lists the files anew, so an old error does not stay.
  const epoch = useAgents((s) => (agentId ? (s.agents[agentId]?.epoch ?? 0) : 0));
  const live = useAgents((s) => (agentId ? (s.agents[agentId]?.live ?? false) : false));
  const [entries, setEntries] = useState<FileEntry[]>([]);
  const [truncated, setTruncated] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [showHidden, setShowHidden] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());

  useEffect(() => {
    let live = true;
    const load = agentId
      ? api.listWorktreeFiles(agentId, showHidden)
      : workspacePath
        ? api.listWorkspaceFiles(workspacePath, showHidden)
        : null;
    if (!load) return;
    load.then(
      (r) => {
        if (!live) return;
        setEntries(r.files);
        setTruncated(r.truncated);
        setError(null);
      },
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, [agentId, workspacePath, showHidden, epoch, live]);

  const rows = useMemo(() => visibleRows(entries, expanded, query), [entries, expanded, query]);
  if (!owner) return <div className="p-3 text-text-3">No agent or workspace selected</div>;

  const rowProps: RowData = {
    rows,
    filtered: query.trim() !== "",
    expanded,
    toggle: (path) =>
      setExpanded((prev) => {
        const next = new Set(prev);
        if (next.has(path)) next.delete(path);
        else next.add(path);
        return next;
      }),
    open: (path, pin) => {
      const source: TabSource = agentId
        ? { type: "agent-file", agentId, path }
        : { type: "workspace-file", workspacePath: workspacePath!, path };
      useViewerTabs.getState().open(owner, source, { pin });
    },
    reveal: (path) => revealTarget(agentId ? { agentId } : { workspacePath: workspacePath! }, path),
  };

  return (
    <div className="flex h-full min-h-0">
      <div className="flex w-72 min-w-48 shrink flex-col border-r border-border-subtle">
        <div className="flex items-center gap-2 border-b border-border-subtle p-1">
          <input
            aria-label="Filter files"
            placeholder="Filter files"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            className="min-w-0 flex-1 rounded-sm bg-bg-2 px-2 py-0.5 text-text-0 outline-none"
          />
          <label className="flex items-center gap-1 text-text-3">
            <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
            Ignored
          </label>
        </div>
        {agentId && <AgentStoppedNotice agentId={agentId} />}
        {error && <div className="px-2 py-1 text-status-error">{error}</div>}
        {truncated && <div className="px-2 py-1 text-text-3">Only the first 50,000 entries are listed</div>}
        <div className="min-h-0 flex-1">
          <List rowComponent={FileRow} rowCount={rows.length} rowHeight={22} rowProps={rowProps} defaultHeight={600} />
        </div>
      </div>
      <div className="min-w-60 flex-1">
        <TabbedViewer owner={owner} />
      </div>
    </div>
  );
}
