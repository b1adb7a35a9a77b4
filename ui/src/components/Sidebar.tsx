import { runShortcutAction } from "../actions";
import { usePreferences } from "../stores/preferences";
import { AgentChangeList } from "./ChangeCounts";

export function Sidebar() {
  const recent = usePreferences((s) => s.prefs.recentWorkspaces);
  return (
    <aside data-testid="sidebar" className="flex w-56 shrink-0 flex-col border-r border-border-subtle bg-bg-1">
      <div className="flex items-center justify-between px-3 py-2 text-[11px] uppercase tracking-wide text-text-3">
        Workspaces
      </div>
      <ul className="flex-1 overflow-auto px-1">
        {recent.length === 0 && <li className="px-2 py-1 text-text-3">No workspaces yet</li>}
        {recent.map((w) => (
          <li key={w} className="truncate rounded-sm px-2 py-1 text-text-1 hover:bg-bg-2" title={w}>
            {w.split("/").filter(Boolean).pop() ?? w}
          </li>
        ))}
      </ul>
      <AgentChangeList />
      <div className="flex gap-1 border-t border-border-subtle p-2">
        <button type="button" className="flex-1 rounded-sm bg-bg-2 px-2 py-1 text-text-1 hover:bg-bg-3" onClick={() => runShortcutAction("newAgent")}>
          New agent
        </button>
      </div>
    </aside>
  );
}
