import { missingProgram } from "./stores/agentKinds";
// The workbench's actions, listed once: the menu bar and the command palette both show them,
// with their shortcuts.
import { AGENT_KINDS } from "./api/preferences";
import { closeWindow } from "./api/window";
import { handleCloseRequest } from "./closing";
import { defaultKind, kindLabel, newAgent, startAgent } from "./agentCommands";
import { agentName, agentsOf, canRestart, useAgents, workspaceLabel, type AgentEntry } from "./stores/agents";
import { currentWorkspace, shellFolder } from "./stores/selectedWorkspace";
import { useGitActions } from "./stores/gitActions";
import { mergeAll as confirmAndMergeAll, restartAll, stopAll, undoMerge } from "./discardChecks";
import { mergeUndoRefused } from "./components/git/GitActionsBar";
import { useForge } from "./stores/forge";
import type { GitStatus } from "./api/gitActions";
import { useGitDialogRequest, type GitDialog } from "./stores/gitDialogRequest";
import { useLayout } from "./stores/layout";
import { useShells } from "./stores/shells";
import { useUi } from "./stores/ui";
import { openAgentPanel, openWorkspacePanel, type WorkspacePanel } from "./panelActions";
import { panelType } from "./panels/registry";
import { actionShortcut } from "./shortcuts";
import { chooseWorkspace } from "./workspaces";
import type { MenuItem } from "./components/MenuList";
import type { PaletteCommand } from "./palette";

export type ActionMenu = "file" | "agent" | "workspace" | "view" | "help";

export interface WorkbenchAction {
  id: string;
  menu: ActionMenu;
  // Where the palette groups it.
  group: string;
  title: string;
  keywords?: string[];
  shortcut?: string;
  separatorBefore?: boolean;
  // It cannot run now: menus show it greyed, the palette leaves it out.
  disabled?: boolean;
  // Shown in a menu only, because the palette lists the same action under another entry.
  menuOnly?: boolean;
  run(): void | Promise<void>;
}

function selectedAgent() {
  const s = useAgents.getState();
  const e = s.selectedId ? s.agents[s.selectedId] : null;
  return e && e.info.worktree_path ? e : null;
}

function withWorkspace(run: (ws: string) => void): () => void {
  return () => {
    const ws = currentWorkspace();
    if (ws) run(ws);
  };
}

// Closing the window runs the exit steps; with no window of our own (the headless mode) the
// page runs them itself.
function quit(): void {
  closeWindow().catch(() => void handleCloseRequest());
}

export function showAgentsPanel(): void {
  useLayout.getState().host?.openPanel?.({ id: "agents", component: "agents", title: panelType("agents")?.title ?? "Agents" });
}

function openGitDialog(dialog: GitDialog): void {
  const e = selectedAgent();
  if (!e) return;
  openAgentPanel("source-control", e.info.id, agentName(e));
  useGitDialogRequest.getState().request(e.info.id, dialog);
}

// The agent's git actions as its source-control panel offers them; run from a menu or the
// palette they open that panel, where their outcome is shown.
function agentGitActions(agent: AgentEntry | null) {
  const id = agent?.info.id ?? "";
  const git = useGitActions.getState();
  const state = agent ? git.agents[id] : undefined;
  const status: GitStatus | null = agent ? (state?.info?.git_status ?? agent.info.git_status) : null;
  const busy = !!state?.busy;
  const branch = agent?.info.worktree_branch ?? null;
  const ws = agent?.info.workspace_path ?? null;
  const pr = agent ? (useForge.getState().agentPrs[id]?.url ?? agent.info.pr_url ?? null) : null;
  const onPr = !!pr && status !== "Merged" && status !== "PrClosed";
  const inPanel = (run: (id: string) => void) => () => {
    if (!agent) return;
    openAgentPanel("source-control", id, agentName(agent));
    run(id);
  };
  return {
    undoCommit: { can: !!agent && !busy && status === "Committed", run: inPanel((a) => void git.undoLastCommit(a)) },
    undoMerge: {
      can: !!agent && !busy && status === "Merged" && !mergeUndoRefused(state ?? { undoRefused: null, info: null }, id),
      run: inPanel((a) => void undoMerge(a)),
    },
    abortMerge: {
      can: !!agent && !busy && (status === "Conflicted" || !!state?.conflicts?.length),
      run: inPanel((a) => void git.abortMerge(a)),
    },
    push: {
      branch,
      can: !!agent && !busy && !!ws && !!branch && !(ws && git.workspaces[ws]?.busy),
      run: inPanel((a) => void git.pushAgent(a, ws!, branch!)),
    },
    pr: {
      onPr,
      can: !!agent && !busy && !!ws && !!branch,
      run: inPanel((a) => (onPr ? void useForge.getState().pushToPr(a) : useForge.getState().startCreatePr(a))),
    },
  };
}

const WORKSPACE_PANELS: { panel: WorkspacePanel; title: string; keywords: string[] }[] = [
  { panel: "history", title: "History, pull and push", keywords: ["log", "commits", "branch"] },
  { panel: "files", title: "Files", keywords: ["explorer", "tree", "browse"] },
  { panel: "todos", title: "TODOs", keywords: ["todo", "tasks"] },
  { panel: "forge", title: "Pull requests and issues", keywords: ["pr", "issue", "github", "gitlab"] },
];

export function workbenchActions(): WorkbenchAction[] {
  const ws = currentWorkspace();
  const agent = selectedAgent();
  const wsName = ws ? workspaceLabel(ws) : null;
  const agentTitle = agent ? agentName(agent) : null;
  const ui = useUi.getState();
  const g = agentGitActions(agent);
  const wsAgents = ws ? agentsOf(useAgents.getState(), ws) : [];
  return [
    {
      id: "agent.new",
      menu: "file",
      group: "Agents",
      title: `New agent${missingProgram(defaultKind()) ? ` (${kindLabel(defaultKind())} not installed)` : ""}`,
      keywords: ["start"],
      shortcut: actionShortcut("newAgent"),
      run: newAgent,
    },
    ...AGENT_KINDS.filter((k) => k !== defaultKind()).map((kind) => ({
      id: `agent.new-in.${kind}`,
      menu: "file" as const,
      group: "Agents",
      title: `New ${kindLabel(kind)} agent${wsName ? ` in ${wsName}` : ""}${missingProgram(kind) ? " (not installed)" : ""}`,
      keywords: ["start"],
      disabled: !!missingProgram(kind),
      // The palette offers every kind as "New agent: <kind>" already.
      menuOnly: true,
      run: () => (ws ? startAgent(kind, ws) : useUi.getState().openPalette(`New agent: ${kindLabel(kind)}`)),
    })),
    {
      id: "shell.new-here",
      menu: "file",
      group: "Terminal",
      title: "New shell",
      keywords: ["terminal"],
      run: () => void useShells.getState().open(shellFolder()),
    },
    {
      id: "workspace.open-folder",
      menu: "file",
      group: "Workspaces",
      title: "Open workspace…",
      keywords: ["folder", "repository"],
      separatorBefore: true,
      run: () => void chooseWorkspace(),
    },

    {
      id: "git.changes",
      menu: "agent",
      group: "Git",
      title: `Changes${agentTitle ? ` of ${agentTitle}` : ""}`,
      keywords: ["diff", "review", "source control"],
      disabled: !agent,
      run: () => void (agent && openAgentPanel("source-control", agent.info.id, agentName(agent))),
    },
    {
      id: "git.agent-files",
      menu: "agent",
      group: "Files",
      title: `Files${agentTitle ? ` of ${agentTitle}` : " of the agent"}`,
      keywords: ["worktree", "browse"],
      disabled: !agent,
      run: () => void (agent && openAgentPanel("files", agent.info.id, agentName(agent))),
    },
    {
      id: "git.commit",
      menu: "agent",
      group: "Git",
      title: "Commit…",
      keywords: ["save", "commit changes"],
      separatorBefore: true,
      disabled: !agent,
      run: () => openGitDialog("commit"),
    },
    {
      id: "git.merge",
      menu: "agent",
      group: "Git",
      title: "Merge…",
      keywords: ["merge into source branch", "squash"],
      disabled: !agent || !agent.info.workspace_path,
      run: () => openGitDialog("merge"),
    },
    {
      id: "git.merge-all",
      menu: "agent",
      group: "Git",
      title: "Merge all committed",
      keywords: ["merge", "batch"],
      disabled: useGitActions.getState().batch.running,
      run: () => void confirmAndMergeAll(),
    },

    ...WORKSPACE_PANELS.map((p) => ({
      id: `workspace.panel.${p.panel}`,
      menu: "workspace" as const,
      group: "Workspace",
      title: `${p.title}${wsName ? ` of ${wsName}` : ""}`,
      keywords: p.keywords,
      disabled: !ws,
      run: withWorkspace((w) => openWorkspacePanel(p.panel, w)),
    })),
    {
      id: "git.pull",
      menu: "workspace",
      group: "Git",
      title: `Pull${wsName ? ` ${wsName}` : ""}`,
      keywords: ["fetch", "update"],
      separatorBefore: true,
      disabled: !ws,
      run: withWorkspace((w) => {
        openWorkspacePanel("history", w);
        void useGitActions.getState().pull(w);
      }),
    },
    {
      id: "git.push",
      menu: "workspace",
      group: "Git",
      title: `Push${wsName ? ` ${wsName}` : ""}`,
      keywords: ["upload", "remote"],
      disabled: !ws,
      run: withWorkspace((w) => {
        openWorkspacePanel("history", w);
        void useGitActions.getState().push(w);
      }),
    },

    // After the workspace's entries, so a short query finds those first.
    {
      id: "git.abort-merge",
      menu: "agent",
      group: "Git",
      title: "Abort merge",
      keywords: ["conflicts", "cancel merge"],
      disabled: !g.abortMerge.can,
      run: g.abortMerge.run,
    },
    {
      id: "git.undo-commit",
      menu: "agent",
      group: "Git",
      title: "Undo commit",
      keywords: ["revert", "reset", "uncommit"],
      separatorBefore: true,
      disabled: !g.undoCommit.can,
      run: g.undoCommit.run,
    },
    {
      id: "git.undo-merge",
      menu: "agent",
      group: "Git",
      title: "Undo merge",
      keywords: ["revert", "reset"],
      disabled: !g.undoMerge.can,
      run: g.undoMerge.run,
    },
    {
      id: "git.push-agent",
      menu: "agent",
      group: "Git",
      title: `Push ${g.push.branch ?? "the agent's branch"}`,
      keywords: ["upload", "remote", "branch"],
      separatorBefore: true,
      disabled: !g.push.can,
      run: g.push.run,
    },
    {
      id: "forge.create-pr",
      menu: "agent",
      group: "Git",
      title: g.pr.onPr ? "Push to pull request" : "Create pull request…",
      keywords: ["pr", "merge request", "github", "gitlab"],
      disabled: !g.pr.can,
      run: g.pr.run,
    },
    {
      id: "workspace.stop-all",
      menu: "workspace",
      group: "Agents",
      title: `Stop all agents${wsName ? ` of ${wsName}` : ""}`,
      keywords: ["kill", "halt"],
      separatorBefore: true,
      disabled: !wsAgents.some((e) => e.live),
      run: withWorkspace((w) => void stopAll(w)),
    },
    {
      id: "workspace.restart-all",
      menu: "workspace",
      group: "Agents",
      title: `Restart all agents${wsName ? ` of ${wsName}` : ""}`,
      keywords: ["resume"],
      disabled: !wsAgents.some(canRestart),
      run: withWorkspace((w) => void restartAll(w)),
    },
    {
      id: "workspace.remove",
      menu: "workspace",
      group: "Workspaces",
      title: `Remove ${wsName ?? "workspace"} from sidebar`,
      keywords: ["forget", "close workspace"],
      separatorBefore: true,
      // Only once no agent is left in it: the agents are removed one by one, asking about their work.
      disabled: !ws || wsAgents.length > 0,
      run: withWorkspace((w) => useAgents.getState().removeWorkspace(w)),
    },

    {
      id: "view.palette",
      menu: "view",
      group: "View",
      title: "Command palette",
      shortcut: `${actionShortcut("palette")}, ${actionShortcut("paletteAlt")}`,
      run: () => ui.openPalette(),
    },
    {
      id: "view.agents",
      menu: "view",
      group: "View",
      title: "Agents panel",
      keywords: ["terminal", "show agents"],
      separatorBefore: true,
      run: showAgentsPanel,
    },
    ...WORKSPACE_PANELS.map((p) => ({
      id: `view.panel.${p.panel}`,
      menu: "view" as const,
      group: "View",
      title: `${p.title} panel`,
      disabled: !ws,
      menuOnly: true,
      run: withWorkspace((w) => openWorkspacePanel(p.panel, w)),
    })),
    {
      id: "view.zen-mode",
      menu: "view",
      group: "View",
      title: "Zen mode",
      keywords: ["focus", "hide sidebar"],
      shortcut: actionShortcut("zen"),
      separatorBefore: true,
      run: () => useLayout.getState().toggleZen(),
    },
    { id: "view.layouts", menu: "view", group: "Layout", title: "Layouts…", keywords: ["preset"], run: () => ui.openPalette("layout") },
    {
      id: "app.open-settings",
      menu: "file",
      group: "App",
      title: "Settings",
      keywords: ["preferences", "options", "keyboard shortcuts"],
      shortcut: actionShortcut("settings"),
      separatorBefore: true,
      run: () => ui.openSettings(),
    },
    { id: "file.quit", menu: "file", group: "App", title: "Quit", separatorBefore: true, menuOnly: true, run: quit },
    {
      id: "help.shortcuts",
      menu: "help",
      group: "Help",
      title: "Keyboard shortcuts",
      keywords: ["keys", "bindings"],
      menuOnly: true,
      run: () => ui.openSettings(),
    },
  ];
}

export function actionMenuItems(menu: ActionMenu): MenuItem[] {
  return workbenchActions()
    .filter((a) => a.menu === menu)
    .map((a) => ({
      id: a.id,
      label: a.title,
      shortcut: a.shortcut,
      disabled: a.disabled,
      separatorBefore: a.separatorBefore,
      run: () => void a.run(),
    }));
}

export function actionPaletteCommands(): PaletteCommand[] {
  return workbenchActions()
    .filter((a) => !a.disabled && !a.menuOnly)
    .map((a) => ({ id: a.id, group: a.group, title: a.title, keywords: a.keywords, shortcut: a.shortcut, run: () => a.run() }));
}
