import { useViewerTabs } from "../../stores/viewerTabs";
import { DiffView } from "./DiffView";
import { FileView } from "./FileView";

// The tab strip and content of one owner's diff and file tabs. A preview tab is shown
// in italics; double-clicking it keeps it.
export function TabbedViewer({ owner }: { owner: string }) {
  const allTabs = useViewerTabs((s) => s.tabs);
  const activeId = useViewerTabs((s) => s.active[owner] ?? null);
  const content = useViewerTabs((s) => (activeId ? s.content[activeId] : undefined));
  const { activate, pin, close } = useViewerTabs.getState();
  const tabs = allTabs.filter((t) => t.owner === owner);
  const active = tabs.find((t) => t.id === activeId);

  if (tabs.length === 0) {
    return <div className="flex h-full items-center justify-center text-text-3">Select a file to view it</div>;
  }
  return (
    <div className="flex h-full min-w-0 flex-col">
      <div role="tablist" className="flex shrink-0 overflow-x-auto border-b border-border-subtle bg-bg-1">
        {tabs.map((t) => (
          <div
            key={t.id}
            role="tab"
            aria-selected={t.id === activeId}
            data-pinned={t.pinned}
            title={t.source.path}
            className={`flex shrink-0 cursor-pointer items-center gap-1 border-r border-border-subtle px-2 py-1 ${
              t.id === activeId ? "bg-bg-0 text-text-0" : "text-text-2 hover:bg-bg-2"
            } ${t.pinned ? "" : "italic"}`}
            onClick={() => activate(t.id)}
            onDoubleClick={() => pin(t.id)}
          >
            <span>{t.title}</span>
            <button
              type="button"
              aria-label={`Close ${t.title}`}
              className="rounded-sm px-1 text-text-3 hover:bg-bg-3"
              onClick={(e) => {
                e.stopPropagation();
                close(t.id);
              }}
            >
              ×
            </button>
          </div>
        ))}
      </div>
      <div className="min-h-0 flex-1">
        {active && content?.status === "loading" && <div className="p-3 text-text-3">Loading…</div>}
        {active && content?.status === "error" && <div className="p-3 text-status-error">{content.error}</div>}
        {active && content?.status === "diff" && <DiffView text={content.text} path={active.source.path} />}
        {active && content?.status === "file" && (
          <FileView
            file={content.file}
            path={active.source.path}
            line={active.source.type === "workspace-file" ? active.source.line : undefined}
          />
        )}
      </div>
    </div>
  );
}
