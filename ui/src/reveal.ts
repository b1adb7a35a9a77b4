import { revealInOs, revealWorkspaceInOs } from "./api/app";
import { useNotices } from "./stores/notices";

export type RevealRoot = { agentId: string } | { workspacePath: string };

// Shows a file (or, with ".", the folder itself) in the desktop's file manager.
export async function revealTarget(root: RevealRoot, relPath: string): Promise<boolean> {
  try {
    if ("agentId" in root) await revealInOs(root.agentId, relPath);
    else await revealWorkspaceInOs(root.workspacePath, relPath);
    return true;
  } catch (e) {
    useNotices.getState().push(`Could not reveal ${relPath}: ${String(e)}`);
    return false;
  }
}
