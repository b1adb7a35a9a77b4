// Questions asked before actions that discard work. Each names what would be lost and
// asks nothing when nothing would be.
import type { FileChange } from "./api/git";
import type { RecoverableWorktree } from "./api/worktrees";
import { combineChanges, groupChanges } from "./stores/changes";
import * as git from "./api/git";
import { agentName, agentsOf, canRestart, isRunning, useAgents, worksInRepository, type AgentEntry } from "./stores/agents";
import { askConfirm } from "./stores/confirm";
import { useOrphans } from "./stores/orphans";
import { useGitActions } from "./stores/gitActions";
import { useNotices } from "./stores/notices";

const SHOWN = 5;

export function fileList(files: FileChange[]): string {
  const paths = files.map((f) => f.path);
  const more = paths.length - SHOWN;
  return paths.slice(0, SHOWN).join(", ") + (more > 0 ? ` and ${more} more` : "");
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// What removing the agent would delete, one line each; empty when nothing of the user's is lost.
export async function workLostByRemoval(e: AgentEntry): Promise<string[]> {
  const { info } = e;
  // A resolver's folder is the user's repository: removing it stops the program and deletes nothing.
  if (!info.worktree_path || worksInRepository(info)) return [];
  let changes: FileChange[];
  try {
    const [uncommitted, branch] = await Promise.all([git.getDiff(info.id), git.getBranchDiff(info.id)]);
    changes = combineChanges(branch.changes, uncommitted.changes);
  } catch (err) {
    // Unknown is not nothing: a workspace agent's branch may hold work.
    return info.workspace_path ? [`Its changes could not be read (${String(err)}); whatever its worktree holds is deleted.`] : [];
  }
  const { uncommitted, committed } = groupChanges(changes);
  const lines: string[] = [];
  if (uncommitted.length) lines.push(`${plural(uncommitted.length, "uncommitted file")}: ${fileList(uncommitted)}`);
  // A merged branch's files are on the source branch already. The status is read after the
  // branch's changes: reading them checks again whether the merge still stands.
  const status = useAgents.getState().agents[info.id]?.info.git_status ?? info.git_status;
  if (committed.length && status !== "Merged")
    lines.push(
      `${plural(committed.length, "committed file")} not merged into ${info.source_branch ?? "the source branch"}: ${fileList(committed)}`,
    );
  if (lines.length === 0) return [];
  lines.push(
    info.workspace_path
      ? `The worktree ${info.worktree_path}${info.worktree_branch ? ` and the branch ${info.worktree_branch}` : ""} are deleted.`
      : `The folder ${info.worktree_path} is deleted.`,
  );
  return lines;
}

export async function removeAgent(id: string): Promise<void> {
  const e = useAgents.getState().agents[id];
  if (!e) return;
  const lines = await workLostByRemoval(e);
  if (lines.length && !(await askConfirm({ title: `Remove ${agentName(e)}?`, lines, confirmLabel: "Remove and delete work" }))) return;
  await useAgents.getState().remove(id);
}

export async function undoMerge(id: string): Promise<void> {
  const e = useAgents.getState().agents[id];
  const name = e ? agentName(e) : "the agent";
  const source = e?.info.source_branch ?? "the source branch";
  const yes = await askConfirm({
    title: `Undo the merge of ${name}?`,
    lines: [
      `If ${source} has not moved since the merge, it is reset to the commit it had before the merge and the merge commit is dropped from it; otherwise nothing changes.`,
      `${name}'s commits stay on its own branch.`,
    ],
    confirmLabel: "Undo merge",
  });
  if (yes) await useGitActions.getState().undoLastMerge(id);
}

// The agents "Merge all committed" would merge, by their shown names.
export function committedAgents(): AgentEntry[] {
  const s = useAgents.getState();
  const git = useGitActions.getState().agents;
  return s.order
    .map((id) => s.agents[id])
    .filter((e) => e && e.info.workspace_path && (git[e.info.id]?.info?.git_status ?? e.info.git_status) === "Committed");
}

export async function mergeAll(): Promise<void> {
  const list = committedAgents();
  const say = useNotices.getState().push;
  if (list.length === 0) {
    say("Nothing to merge: no agent has committed work that is not merged yet.", "info");
    return;
  }
  const yes = await askConfirm({
    title: `Merge ${plural(list.length, "committed agent")}?`,
    lines: [
      ...list.map((e) => `${agentName(e)} into ${e.info.source_branch ?? "its source branch"}`),
      "Each merge changes the branch you work on; a merge that conflicts stops the rest.",
    ],
    confirmLabel: "Merge all",
  });
  if (!yes) return;
  await useGitActions.getState().mergeAll();
  const { result, error } = useGitActions.getState().batch;
  if (error) return say(`Merge all failed: ${error}`);
  if (!result) return;
  const names = (ids: string[]) =>
    ids
      .map((id) => {
        const e = useAgents.getState().agents[id];
        return e ? agentName(e) : id;
      })
      .join(", ");
  const parts: string[] = [];
  if (result.merged.length) parts.push(`Merged ${names(result.merged)}.`);
  for (const [, why] of result.failed) parts.push(why);
  if (result.skipped.length) parts.push(`Not tried: ${names(result.skipped.map(([id]) => id))}.`);
  if (parts.length === 0) parts.push("Nothing was merged.");
  say(parts.join(" "), result.failed.length ? "error" : "info");
}

export async function discardSuspended(w: RecoverableWorktree): Promise<void> {
  const lines: string[] = [];
  if (w.has_uncommitted) lines.push(`Uncommitted changes (+${w.insertions}/−${w.deletions})`);
  if (w.has_unmerged_commits) lines.push(`Commits not merged${w.branch ? ` on the branch ${w.branch}` : ""}`);
  if (lines.length) {
    lines.push(`The worktree ${w.worktree_path} is deleted.`);
    if (!(await askConfirm({ title: `Discard ${w.animal_slug}?`, lines, confirmLabel: "Discard work" }))) return;
  }
  await useOrphans.getState().discard(w);
}

// Quitting stops every running agent's program; the worktrees stay. Only programs that still
// run count: one that has ended has nothing left to interrupt.
export function runningAgents(): AgentEntry[] {
  const s = useAgents.getState();
  return s.order.map((id) => s.agents[id]).filter((e) => !!e && isRunning(e));
}

// Stopping every agent of a workspace interrupts their work as quitting does: asked the same way.
export async function stopAll(workspace: string | null): Promise<void> {
  const running = agentsOf(useAgents.getState(), workspace).filter((e) => e.live && e.info.state.type === "Init");
  if (running.length === 0) return useAgents.getState().stopWorkspace(workspace);
  const yes = await askConfirm({
    title: `Stop ${plural(running.length, "running agent")}?`,
    lines: [
      `${running.map(agentName).join(", ")} ${running.length === 1 ? "is" : "are"} stopped; ${running.length === 1 ? "its" : "their"} work in progress is interrupted.`,
      "Worktrees and branches are kept and the agents can be restarted later.",
    ],
    confirmLabel: "Stop all",
  });
  if (yes) await useAgents.getState().stopWorkspace(workspace);
}

// Restarting every agent of a workspace starts programs again in their worktrees: asked as
// stopping them all is.
export async function restartAll(workspace: string | null): Promise<void> {
  const agents = agentsOf(useAgents.getState(), workspace).filter(canRestart);
  if (agents.length === 0) return;
  const yes = await askConfirm({
    title: `Restart ${plural(agents.length, "agent")}?`,
    lines: [
      `${agents.map(agentName).join(", ")} ${agents.length === 1 ? "starts" : "start"} again in ${agents.length === 1 ? "its worktree" : "their worktrees"}.`,
    ],
    confirmLabel: "Restart all",
  });
  if (yes) await useAgents.getState().restartWorkspace(workspace);
}

export async function confirmQuit(): Promise<boolean> {
  const running = runningAgents();
  if (running.length === 0) return true;
  return askConfirm({
    title: `Quit with ${plural(running.length, "running agent")}?`,
    lines: [
      `${running.map(agentName).join(", ")} ${running.length === 1 ? "is" : "are"} stopped; ${running.length === 1 ? "its" : "their"} work in progress is interrupted.`,
      "Worktrees and branches are kept and the agents can be restarted later.",
    ],
    confirmLabel: "Quit",
  });
}
