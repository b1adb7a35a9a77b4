import { useEffect, useState, type MouseEvent } from "react";
import { MenuBar, type Menu } from "./MenuBar";
import { closeWindow, isMaximized, minimizeWindow, startDragging, toggleMaximizeWindow } from "../api/window";
import { activitySummary, useActivityCounts } from "../stores/agents";
import { useAttention } from "../stores/attention";
import { useUi } from "../stores/ui";
import { actionMenuItems } from "../workbenchActions";

function ignoreFailure(p: Promise<unknown>) {
  p.catch((e) => console.warn("window command failed", e));
}

function isInteractive(el: EventTarget | null): boolean {
  return el instanceof Element && el.closest("button, input, select, textarea, a, [role=menu], [role=menubar]") !== null;
}

export function buildMenus(): Menu[] {
  const ui = useUi.getState();
  return [
    {
      id: "file",
      label: "File",
      items: () => actionMenuItems("file"),
    },
    { id: "agent", label: "Agent", items: () => actionMenuItems("agent") },
    { id: "workspace", label: "Workspace", items: () => actionMenuItems("workspace") },
    { id: "view", label: "View", items: () => actionMenuItems("view") },
    {
      id: "help",
      label: "Help",
      items: () => [...actionMenuItems("help"), { id: "release-notes", label: "Release Notes", run: () => ui.setReleaseNotesOpen(true) }],
    },
  ];
}

// Whether the window is maximized, asked again whenever its size changes. Where there is no
// window of our own (a browser tab), it never is.
function useMaximized(): [boolean, () => void] {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () =>
      void isMaximized().then(
        (m) => live && setMaximized(m),
        () => {},
      );
    ask();
    window.addEventListener("resize", ask);
    return () => {
      live = false;
      window.removeEventListener("resize", ask);
    };
  }, []);
  return [maximized, () => ignoreFailure(toggleMaximizeWindow().then(() => isMaximized().then(setMaximized)))];
}

export function TitleBar() {
  const [maximized, toggleMaximize] = useMaximized();
  const counts = useActivityCounts();
  const unseen = useAttention((s) => s.unseen);
  const acknowledge = useAttention((s) => s.acknowledge);

  function onMouseDown(e: MouseEvent) {
    // As with a native title bar, its buttons and empty space never take the keyboard: the
    // next typed line still goes where the user was typing. The menus take it on purpose.
    if (!(e.target instanceof Element && e.target.closest("[role=menu], [role=menubar]"))) e.preventDefault();
    if (e.button !== 0 || isInteractive(e.target)) return;
    if (e.detail >= 2) {
      toggleMaximize();
      return;
    }
    ignoreFailure(startDragging());
  }

  return (
    <header
      data-testid="title-bar"
      onMouseDown={onMouseDown}
      className="drag-region flex h-[calc(var(--app-font-size)+23px)] shrink-0 items-center border-b border-border-subtle bg-bg-1 text-[length:var(--app-font-size)]"
    >
      {/* The window's icon (icon.png) as a letter on a square box: a picture, the same shapes
          as a vector drawing, or rounded corners cost the web view's painter MiBs for as long
          as it runs. In the text's own weight: another weight is another font file to keep. */}
      <span
        aria-hidden="true"
        className="mx-2 flex h-4 w-4 shrink-0 items-center justify-center bg-[#1a1b23] text-[12px] leading-none text-[#d4a45a]"
      >
        V
      </span>
      <MenuBar menus={buildMenus()} />
      <div className="flex-1 truncate text-center text-text-2" data-testid="agent-summary">
        {activitySummary(counts)}
      </div>
      <button
        type="button"
        aria-label={unseen > 0 ? `${unseen} agents need attention` : "No agents need attention"}
        onClick={acknowledge}
        className={"relative mx-1 h-7 w-8 rounded-sm hover:bg-bg-2 " + (unseen > 0 ? "text-status-waiting" : "text-text-3")}
      >
        <svg viewBox="0 0 16 16" className="mx-auto h-4 w-4" fill="currentColor" aria-hidden="true">
          <path d="M8 1.5a4 4 0 0 0-4 4v2.8L2.7 10.6a.6.6 0 0 0 .5.9h9.6a.6.6 0 0 0 .5-.9L12 8.3V5.5a4 4 0 0 0-4-4Zm-1.7 11a1.8 1.8 0 0 0 3.4 0Z" />
        </svg>
        {unseen > 0 && (
          <span className="absolute right-0.5 top-0.5 min-w-3.5 rounded-full bg-status-error px-0.5 text-[9px] leading-3.5 text-bg-0">
            {unseen > 9 ? "9+" : unseen}
          </span>
        )}
      </button>
      <div className="flex h-full">
        <button type="button" aria-label="Minimize" className="w-11 hover:bg-bg-2" onClick={() => ignoreFailure(minimizeWindow())}>
          <svg viewBox="0 0 10 10" className="mx-auto h-2.5 w-2.5" aria-hidden="true">
            <path d="M0 5h10" stroke="currentColor" />
          </svg>
        </button>
        <button
          type="button"
          aria-label={maximized ? "Restore" : "Maximize"}
          title={maximized ? "Restore" : "Maximize"}
          className="w-11 hover:bg-bg-2"
          onClick={toggleMaximize}
        >
          {maximized ? (
            <svg viewBox="0 0 10 10" className="mx-auto h-2.5 w-2.5" aria-hidden="true">
              <rect x="0.5" y="2.5" width="7" height="7" fill="none" stroke="currentColor" />
              <path d="M2.5 2.5V0.5h7v7h-2" fill="none" stroke="currentColor" />
            </svg>
          ) : (
            <svg viewBox="0 0 10 10" className="mx-auto h-2.5 w-2.5" aria-hidden="true">
              <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
            </svg>
          )}
        </button>
        <button
          type="button"
          aria-label="Close"
          className="w-11 hover:bg-status-error hover:text-bg-0"
          onClick={() => ignoreFailure(closeWindow())}
        >
          <svg viewBox="0 0 10 10" className="mx-auto h-2.5 w-2.5" aria-hidden="true">
            <path d="M0 0l10 10M10 0L0 10" stroke="currentColor" />
          </svg>
        </button>
      </div>
    </header>
  );
}
