import { useEffect } from "react";
import { countsOf, totalCounts, useChanges } from "../stores/changes";
import { useShallow } from "zustand/react/shallow";
import { agentName, useAgents, worksInRepository } from "../stores/agents";
import { openAgentPanel } from "../panelActions";

const REFRESH_MS = 10_000;

// Keeps every agent's change counts fresh while the shell is shown. A refresh runs git in
// every agent's worktree; while the window is hidden or minimised nobody sees the counts,
// so none runs then, and they are read again the moment the window shows.
export function useChangeCountsRefresh(): void {
  useEffect(() => {
    const refresh = () => {
      if (!document.hidden) void useChanges.getState().refreshAll();
    };
    refresh();
    const timer = setInterval(refresh, REFRESH_MS);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, []);
}

// Agents' shown names by id, leaving out those that work directly in the user's repository:
// the changes there are the user's own, not theirs.
function useOwnChangeNames(): Record<string, string> {
  return useAgents(
    useShallow((s) =>
      Object.fromEntries(
        Object.values(s.agents)
          .filter((e) => !worksInRepository(e.info))
          .map((e) => [e.info.id, agentName(e)]),
      ),
    ),
  );
}

// The sidebar's list of agents with changes: files and changed lines per agent; a row opens
// the agent's changes.
export function AgentChangeList() {
  const byAgent = useChanges((s) => s.byAgent);
  const names = useOwnChangeNames();
  // Only agents the sidebar lists: a record read just before a removal names no one.
  const ids = Object.keys(byAgent).filter((id) => names[id] !== undefined && byAgent[id].changes.length > 0);
  if (ids.length === 0) return null;
  return (
    <div data-testid="agent-changes" className="border-t border-border-subtle px-1 py-1">
      <div className="px-2 pb-1 text-[length:calc(var(--app-font-size)-2px)] uppercase tracking-wide text-text-3">Changes</div>
      <ul>
        {ids.map((id) => {
          const c = countsOf(byAgent[id]);
          return (
            <li
              key={id}
              data-testid="agent-change-count"
              className="flex cursor-pointer gap-2 rounded-sm px-2 text-text-2 hover:bg-bg-2"
              title={byAgent[id].worktree_path}
              onClick={() => openAgentPanel("source-control", id, names[id])}
            >
              <span className="min-w-0 flex-1 truncate">{names[id]}</span>
              <span>{c.files}</span>
              <span className="text-status-success">+{c.insertions}</span>
              <span className="text-status-error">−{c.deletions}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The status bar's total over all agents.
export function ChangeTotal() {
  const byAgent = useChanges((s) => s.byAgent);
  const names = useOwnChangeNames();
  const t = totalCounts(Object.fromEntries(Object.entries(byAgent).filter(([id]) => names[id] !== undefined)));
  return (
    <span data-testid="change-total">
      {t.files} changed · <span className="text-status-success">+{t.insertions}</span>{" "}
      <span className="text-status-error">−{t.deletions}</span>
    </span>
  );
}
