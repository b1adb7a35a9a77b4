import { useLayout } from "./stores/layout";
import { useViewerTabs, workspaceOwner } from "./stores/viewerTabs";
import { useFileIntents } from "./stores/fileIntents";
import { workspaceLabel } from "./stores/agents";

function open(component: string, key: string, title: string, params: Record<string, unknown>): void {
  useLayout.getState().host?.openPanel?.({ id: `${component}-${key}`, component, title, params });
}

// One panel per agent or workspace and kind; asking again brings the open one forward.
export function openAgentPanel(component: "source-control" | "files", agentId: string, name: string): void {
  open(component, agentId, `${component === "files" ? "Files" : "Changes"}: ${name}`, { agentId });
}

export type WorkspacePanel = "files" | "history" | "todos" | "forge";
const WORKSPACE_TITLES: Record<WorkspacePanel, string> = {
  files: "Files",
  history: "History",
  todos: "TODOs",
  forge: "Pull Requests & Issues",
};

export function openWorkspacePanel(component: WorkspacePanel, workspacePath: string): void {
  open(component, workspacePath, `${WORKSPACE_TITLES[component]}: ${workspaceLabel(workspacePath)}`, { workspacePath });
}

// Requests from the TODO list to show a file at a line: the workspace's files panel, with the
// file in its preview tab.
export function startFileIntents(): () => void {
  return useFileIntents.subscribe((s, prev) => {
    const intent = s.last;
    if (!intent || intent.seq === prev.last?.seq) return;
    openWorkspacePanel("files", intent.workspacePath);
    useViewerTabs.getState().open(workspaceOwner(intent.workspacePath), {
      type: "workspace-file",
      workspacePath: intent.workspacePath,
      path: intent.path,
      line: intent.line,
    });
  });
}
