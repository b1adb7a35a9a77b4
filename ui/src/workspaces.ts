import { chooseFolder } from "./api/window";
import { useAgents } from "./stores/agents";
import { usePreferences } from "./stores/preferences";
import { useWorkspaceDialog } from "./components/WorkspaceDialog";
import { admitWorkspace } from "./components/WorkspaceCheckDialog";
import { useSelectedWorkspace } from "./stores/selectedWorkspace";

export const RECENT_LIMIT = 10;

// Remembers a workspace at the front of the recent list.
export function rememberWorkspace(path: string): Promise<void> {
  const prefs = usePreferences.getState();
  const recent = prefs.prefs.recentWorkspaces.filter((w) => w !== path);
  return prefs
    .update({ recentWorkspaces: [path, ...recent].slice(0, RECENT_LIMIT) })
    .catch((e) => console.warn("saving recent workspaces failed", e));
}

// Asks for a folder: the system's folder chooser where there is one, otherwise a
// dialog with a path field and the recent workspaces. A folder that is not a repository
// is taken only once the user had it initialised. Null when nothing was opened.
export async function chooseWorkspace(): Promise<string | null> {
  let path: string | null;
  try {
    path = await chooseFolder("Open workspace");
  } catch {
    path = await useWorkspaceDialog.getState().ask();
  }
  if (!path) return null;
  if (!(await admitWorkspace(path))) return null;
  useAgents.getState().addWorkspace(path);
  useSelectedWorkspace.getState().select(path);
  await rememberWorkspace(path);
  return path;
}

// Workspaces to offer: the sidebar's, then the recent ones.
export function knownWorkspaces(): string[] {
  const out = [...useAgents.getState().workspaces];
  for (const w of usePreferences.getState().prefs.recentWorkspaces) if (!out.includes(w)) out.push(w);
  return out;
}
