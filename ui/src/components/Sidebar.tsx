import { useShallow } from "zustand/react/shallow";
import { AGENT_CATALOG } from "../agentCatalog";
import { defaultKind, kindLabel, newAgent, startAgent } from "../agentCommands";
import { shellFolder, useSelectedWorkspace } from "../stores/selectedWorkspace";
import { actionShortcut } from "../shortcuts";
import { useSidebarWidth } from "./SidebarResizer";
import { AGENT_KINDS } from "../api/preferences";
import {
  agentActivity,
  agentName,
  agentsOf,
  canRestart,
  PHASE_LABEL,
  useAgents,
  useQuiet,
  workspaceLabel,
  type AgentActivity,
  type AgentEntry,
  type PendingSpawn,
  type SpawnFailure,
} from "../stores/agents";
import { useSession } from "../stores/session";
import { useShells } from "../stores/shells";
import { chooseWorkspace } from "../workspaces";
import { AgentChangeList } from "./ChangeCounts";
import { openContextMenu } from "./ContextMenu";
import type { MenuItem } from "./MenuList";
import { AgentPrBadge } from "../panels/forge/AgentPrBadge";
import { openAgentPanel, openWorkspacePanel } from "../panelActions";
import { removeAgent, restartAll, stopAll } from "../discardChecks";
import { missingProgram } from "../stores/agentKinds";

// The row's word: a step in progress, else what the agent is doing (`agentActivity`).
export function stateLabel(e: AgentEntry, quiet = false): string {
  if (e.busy) return e.busy;
  const st = e.info.state;
  const a = agentActivity(e, quiet);
  return a === "error" && st.type === "Error" ? `error: ${st.message}` : a;
}

const DOT: Record<AgentActivity, string> = {
  working: "bg-status-working",
  ready: "bg-status-waiting",
  exited: "border border-text-3",
  error: "bg-status-error",
  stopped: "border border-text-3",
  saved: "border border-text-3",
};

function agentMenu(e: AgentEntry): MenuItem[] {
  const a = useAgents.getState();
  const id = e.info.id;
  const name = agentName(e);
  const hasWorktree = !!e.info.worktree_path;
  return [
    { id: "changes", label: "Changes and git actions", disabled: !hasWorktree, run: () => openAgentPanel("source-control", id, name) },
    { id: "files", label: "Files", disabled: !hasWorktree, run: () => openAgentPanel("files", id, name) },
    { id: "restart", label: "Restart", separatorBefore: true, disabled: !canRestart(e), run: () => void a.restart(id) },
    { id: "stop", label: "Stop", disabled: !e.live, run: () => void a.stop(id) },
    { id: "remove", label: "Remove", separatorBefore: true, run: () => void removeAgent(id) },
  ];
}

function workspaceMenu(ws: string | null): MenuItem[] {
  const a = useAgents.getState();
  const entries = agentsOf(a, ws);
  return [
    ...AGENT_KINDS.map((k) => {
      const missing = !!missingProgram(k);
      return {
        id: `new-${k}`,
        label: `New ${kindLabel(k)} agent${missing ? " (not installed)" : ""}`,
        disabled: missing,
        run: () => startAgent(k, ws),
      };
    }),
    { id: "shell", label: "New shell here", run: () => void useShells.getState().open(ws) },
    ...(ws
      ? [
          { id: "history", label: "History, pull and push", separatorBefore: true, run: () => openWorkspacePanel("history", ws) },
          { id: "files", label: "Files", run: () => openWorkspacePanel("files", ws) },
          { id: "todos", label: "TODOs", run: () => openWorkspacePanel("todos", ws) },
          { id: "forge", label: "Pull requests and issues", run: () => openWorkspacePanel("forge", ws) },
        ]
      : []),
    {
      id: "stop-all",
      label: "Stop all agents",
      separatorBefore: true,
      disabled: !entries.some((e) => e.live),
      run: () => void stopAll(ws),
    },
    { id: "restart-all", label: "Restart all agents", disabled: !entries.some(canRestart), run: () => void restartAll(ws) },
    ...(ws
      ? [
          {
            id: "forget",
            label: "Remove from sidebar",
            separatorBefore: true,
            disabled: entries.length > 0,
            run: () => a.removeWorkspace(ws),
          },
        ]
      : []),
  ];
}

function AgentRow({ e, selected, phase }: { e: AgentEntry; selected: boolean; phase: string | null }) {
  const color = AGENT_CATALOG.find((k) => k.kind === e.info.agent_type)?.colorVar ?? "--text-3";
  const restart = canRestart(e) && !e.busy && !phase;
  const quiet = useQuiet((s) => !!s.quiet[e.info.id]);
  return (
    <li
      data-testid="agent-row"
      data-agent-id={e.info.id}
      aria-selected={selected}
      title={`${kindLabel(e.info.agent_type)} · ${e.info.worktree_path ?? ""}`}
      tabIndex={0}
      onClick={() => useAgents.getState().select(e.info.id)}
      onKeyDown={(ev) => {
        if (ev.key === "Enter" || ev.key === " ") {
          ev.preventDefault();
          useAgents.getState().select(e.info.id);
        }
      }}
      onContextMenu={(ev) => openContextMenu(ev, agentMenu(e))}
      className={
        "group flex cursor-pointer items-center gap-2 rounded-sm py-0.5 pl-4 pr-1 " +
        (selected ? "bg-bg-3 text-text-0" : "text-text-1 hover:bg-bg-2")
      }
    >
      <span className={"h-2 w-2 shrink-0 rounded-full " + DOT[agentActivity(e, quiet)]} />
      <span className="min-w-0 flex-1 truncate">
        <span className="mr-1 inline-block h-1.5 w-1.5 rounded-full align-middle" style={{ background: `var(${color})` }} />
        {agentName(e)}
      </span>
      <AgentPrBadge agentId={e.info.id} prUrl={e.info.pr_url} gitStatus={e.info.git_status} />
      <span data-testid="agent-state" className="shrink-0 text-[length:calc(var(--app-font-size)-2px)] text-text-3">
        {phase ?? stateLabel(e, quiet)}
      </span>
      {restart && (
        <button
          type="button"
          aria-label={`Restart ${e.info.name}`}
          className="hidden shrink-0 rounded-sm px-1 text-text-2 hover:bg-bg-3 hover:text-text-0 group-hover:block"
          onClick={(ev) => {
            ev.stopPropagation();
            void useAgents.getState().restart(e.info.id);
          }}
        >
          ↻
        </button>
      )}
    </li>
  );
}

function PendingRow({ p }: { p: PendingSpawn }) {
  return (
    <li data-testid="spawn-pending" className="flex items-center gap-2 py-0.5 pl-4 pr-1 text-text-2">
      <span className="h-2 w-2 shrink-0 animate-spin rounded-full border border-accent border-t-transparent" />
      <span className="min-w-0 flex-1 truncate">{p.name || kindLabel(p.kind)}</span>
      <span className="shrink-0 text-[length:calc(var(--app-font-size)-2px)] text-text-3">{PHASE_LABEL[p.phase]}</span>
    </li>
  );
}

function FailureRow({ f }: { f: SpawnFailure }) {
  return (
    <li data-testid="spawn-failure" role="alert" className="flex items-start gap-2 py-0.5 pl-4 pr-1 text-status-error">
      <span className="min-w-0 flex-1 break-words">
        {f.name} could not start: {f.error}
      </span>
      <button
        type="button"
        aria-label="Dismiss"
        className="shrink-0 rounded-sm px-1 text-text-3 hover:bg-bg-3"
        onClick={() => useAgents.getState().dismissFailure(f.agentId)}
      >
        ×
      </button>
    </li>
  );
}

function WorkspaceGroup({ ws }: { ws: string | null }) {
  const s = useAgents(
    useShallow((st) => ({ agents: st.agents, order: st.order, pending: st.pending, failures: st.failures, selectedId: st.selectedId })),
  );
  const entries = agentsOf(s, ws);
  const pending = Object.values(s.pending).filter((p) => p.workspace === ws && !s.agents[p.agentId]);
  const failures = s.failures.filter((f) => f.workspace === ws);
  const selectedId = s.selectedId;
  const chosen = useSelectedWorkspace((st) => ws !== null && st.path === ws);
  if (ws === null && entries.length === 0 && pending.length === 0 && failures.length === 0) return null;
  const choose = () => {
    if (ws) useSelectedWorkspace.getState().select(ws);
  };
  return (
    <li data-testid="workspace" data-workspace={ws ?? ""}>
      <div
        aria-current={chosen ? "true" : undefined}
        aria-label={ws ? `Workspace ${workspaceLabel(ws)}` : undefined}
        tabIndex={ws ? 0 : undefined}
        className={
          "group flex items-center gap-1 rounded-sm px-2 py-1 " +
          (ws ? "cursor-pointer " : "") +
          (chosen ? "bg-bg-3 text-text-0 shadow-[inset_2px_0_0_var(--accent)]" : "text-text-1 hover:bg-bg-2")
        }
        title={ws ?? "Agents without a repository"}
        onClick={choose}
        onKeyDown={(e) => {
          if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
            e.preventDefault();
            choose();
          }
        }}
        onContextMenu={(e) => openContextMenu(e, workspaceMenu(ws))}
      >
        <span className="min-w-0 flex-1 truncate font-medium">{workspaceLabel(ws)}</span>
        <button
          type="button"
          aria-label={`New agent in ${workspaceLabel(ws)}`}
          title={`Start a new ${kindLabel(defaultKind())} agent in ${workspaceLabel(ws)}`}
          className="rounded-sm px-1 text-text-3 hover:bg-bg-3 hover:text-text-0"
          onClick={() => startAgent(defaultKind(), ws)}
        >
          +
        </button>
      </div>
      <ul>
        {entries.map((e) => (
          <AgentRow
            key={e.info.id}
            e={e}
            selected={e.info.id === selectedId}
            phase={s.pending[e.info.id] ? PHASE_LABEL[s.pending[e.info.id].phase] : null}
          />
        ))}
        {pending.map((p) => (
          <PendingRow key={p.agentId} p={p} />
        ))}
        {failures.map((f) => (
          <FailureRow key={f.agentId} f={f} />
        ))}
        {entries.map((e) =>
          e.notice ? (
            <li
              key={`n-${e.info.id}`}
              role="alert"
              className="py-0.5 pl-4 pr-1 text-[length:calc(var(--app-font-size)-2px)] text-status-error"
            >
              {e.info.name}: {e.notice}
            </li>
          ) : null,
        )}
      </ul>
    </li>
  );
}

export function Sidebar() {
  const workspaces = useAgents((s) => s.workspaces);
  const width = useSidebarWidth((s) => s.width);
  const sessionError = useSession((s) => s.error);
  const shellError = useShells((s) => s.error);
  return (
    <aside data-testid="sidebar" style={{ width }} className="flex shrink-0 flex-col border-r border-border-subtle bg-bg-1">
      <div className="flex items-center justify-between px-3 py-2 text-[length:calc(var(--app-font-size)-2px)] uppercase tracking-wide text-text-3">
        Workspaces
        <button
          type="button"
          className="rounded-sm px-1 normal-case tracking-normal text-text-2 hover:bg-bg-2"
          onClick={() => void chooseWorkspace()}
        >
          Open…
        </button>
      </div>
      <ul className="flex-1 overflow-auto px-1">
        {workspaces.length === 0 && <li className="px-2 py-1 text-text-3">No workspaces yet</li>}
        {workspaces.map((w) => (
          <WorkspaceGroup key={w} ws={w} />
        ))}
        <WorkspaceGroup ws={null} />
      </ul>
      {(sessionError || shellError) && (
        <div
          role="alert"
          className="border-t border-border-subtle px-3 py-1 text-[length:calc(var(--app-font-size)-2px)] text-status-error"
        >
          {sessionError ?? shellError}
        </div>
      )}
      <AgentChangeList />
      {/* Square corners: on the first screen a rounded fill is one more kind of drawing, which
          the web view's painter keeps compiled (about 1.5 MiB per painting thread without a GPU). */}
      <div className="flex flex-col gap-1 border-t border-border-subtle p-2">
        <div className="flex gap-1">
          <button
            type="button"
            className="flex-1 bg-bg-2 px-2 py-1 text-text-1 hover:bg-bg-3"
            title={`Start an agent in the selected workspace (${actionShortcut("newAgent")})`}
            onClick={newAgent}
          >
            New agent
          </button>
          <button
            type="button"
            className="flex-1 bg-bg-2 px-2 py-1 text-text-1 hover:bg-bg-3"
            title="Start an agent without a repository"
            onClick={() => startAgent(defaultKind(), null)}
          >
            Free agent
          </button>
        </div>
        <button
          type="button"
          className="bg-bg-2 px-2 py-1 text-text-1 hover:bg-bg-3"
          onClick={() => void useShells.getState().open(shellFolder())}
        >
          New shell
        </button>
      </div>
    </aside>
  );
}
