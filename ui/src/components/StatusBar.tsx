import { useLayout } from "../stores/layout";
import { ChangeTotal } from "./ChangeCounts";
import { useCurrentWorkspace } from "../stores/selectedWorkspace";
import { useActivityCounts, workspaceLabel } from "../stores/agents";

export function StatusBar() {
  const counts = useActivityCounts();
  const preset = useLayout((s) => s.layouts.activePreset);
  const zen = useLayout((s) => s.zen);
  const workspace = useCurrentWorkspace();
  return (
    <footer
      data-testid="status-bar"
      className="flex h-[calc(var(--app-font-size)+11px)] shrink-0 items-center gap-4 border-t border-border-subtle bg-bg-1 px-3 text-[length:calc(var(--app-font-size)-2px)] text-text-2"
    >
      <span>
        <span className="text-status-working">{counts.working}</span> working · <span className="text-status-waiting">{counts.ready}</span>{" "}
        ready
      </span>
      <ChangeTotal />
      <span>Layout: {preset}</span>
      {zen && <span className="text-accent">Zen</span>}
      <span className="flex-1" />
      <span data-testid="workspace-summary" className="truncate text-text-3" title={workspace ?? undefined}>
        {workspace ? `Workspace: ${workspaceLabel(workspace)}` : "No workspace selected"}
      </span>
    </footer>
  );
}
