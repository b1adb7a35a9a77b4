import { Suspense, useEffect, useMemo, useRef } from "react";
import {
  DockviewReact,
  type DockviewApi,
  type DockviewReadyEvent,
  type DockviewTheme,
  type IDockviewPanelProps,
  type SerializedDockview,
  type AddPanelOptions,
} from "dockview";
import { panelMinWidth, panelType, panelTypes, shouldStretch } from "../panels/registry";
import { columnMinWidth, fittedMinimums, placeNewPanel, type ColumnRoom } from "../panels/room";
import { useLayout } from "../stores/layout";
import { currentView } from "../api/preferences";
import { showAgentsPanel } from "../workbenchActions";

const vornTheme: DockviewTheme = { name: "vorn", className: "dockview-theme-vorn" };
const SIDE_BY_SIDE = new Set(["shell"]);

// What an empty workbench shows: the way back to the agents.
function EmptyWorkbench() {
  return (
    <div className="flex h-full w-full flex-col items-center justify-center gap-2 text-text-3">
      <p>No panels are open.</p>
      <button type="button" className="rounded-sm border border-border px-3 py-1 text-text-1 hover:bg-bg-2" onClick={showAgentsPanel}>
        Show agents
      </button>
    </div>
  );
}

export function markStretchedGroups(api: DockviewApi): void {
  for (const group of api.groups) {
    const types = group.panels.map((p) => p.view.contentComponent);
    group.element.classList.toggle("vorn-stretch-tab", shouldStretch(types));
  }
}

function columnsOf(api: DockviewApi): ColumnRoom[] {
  return api.groups.map((g) => {
    const r = g.element.getBoundingClientRect();
    const minWidth = columnMinWidth(g.panels.map((p) => panelMinWidth(p.view.contentComponent)));
    const watched = g.panels.some((p) => panelType(p.view.contentComponent)?.watched);
    const agents = g.panels.some((p) => p.view.contentComponent === "agents");
    return { id: g.id, left: r.left, top: r.top, width: g.width, height: r.height, minWidth, watched, agents };
  });
}

// Each column keeps the width its most demanding panel needs, also when dragged narrower, as
// far as the window has room for the columns side by side.
// `width`: the workbench's width when it is being resized. True when a minimum changed.
export function keepMinimumWidths(api: DockviewApi, width: number = api.width): boolean {
  const columns = columnsOf(api);
  const fitted = fittedMinimums(columns, width);
  let changed = false;
  for (const c of columns) {
    const group = api.groups.find((g) => g.id === c.id);
    const min = fitted.get(c.id) ?? c.minWidth;
    if (!group) continue;
    if (group.minimumWidth !== min) {
      group.api.setConstraints({ minimumWidth: min });
      changed = true;
    }
    // Shown on the column, so a check of the drawn window can hold it to what it needs.
    group.element.dataset.minWidth = String(c.minWidth);
  }
  return changed;
}

// What ended with the last run (its shells) has no panel to come back to.
function dropTransientPanels(api: DockviewApi): void {
  for (const p of [...api.panels]) if (panelType(p.view.contentComponent)?.transient) api.removePanel(p);
  if (api.panels.length === 0) defaultLayout(api);
}

// The keyboard goes into the panel shown: its terminal where it has one (typing then reaches
// the program), else its first control. A terminal still loading is waited for a moment.
export function focusContent(group: HTMLElement, tries = 20): void {
  const content = group.querySelector<HTMLElement>(".dv-content-container") ?? group;
  const terminal = content.querySelector<HTMLElement>("textarea.xterm-helper-textarea");
  if (terminal) {
    terminal.focus();
    return;
  }
  if (content.querySelector('[data-testid="terminal-loading"], [data-testid="terminal"]') && tries > 0) {
    setTimeout(() => focusContent(group, tries - 1), 50);
    return;
  }
  content.querySelector<HTMLElement>('button:not([disabled]), input, textarea, select, [tabindex]:not([tabindex="-1"])')?.focus();
}

function defaultLayout(api: DockviewApi): void {
  api.clear();
  api.addPanel({ id: "agents", component: "agents", title: panelType("agents")?.title ?? "Agents" });
}

export function Workbench() {
  const apiRef = useRef<DockviewApi | null>(null);

  const components = useMemo(() => {
    const map: Record<string, React.FunctionComponent<IDockviewPanelProps>> = {};
    for (const t of panelTypes()) {
      const C = t.component;
      // Panels load on first use; until then the panel stays empty.
      map[t.id] = (props: IDockviewPanelProps) => (
        <Suspense fallback={null}>
          <C params={props.params as Record<string, unknown>} />
        </Suspense>
      );
    }
    return map;
  }, []);

  useEffect(() => () => useLayout.getState().attach(null), []);

  // A resized window may leave more or less room than the columns need.
  const boxRef = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const box = boxRef.current;
    if (!box || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(([entry]) => {
      const api = apiRef.current;
      const { width, height } = entry.contentRect;
      if (api && width > 0 && keepMinimumWidths(api, width)) api.layout(width, height, true);
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, []);

  function onReady(e: DockviewReadyEvent) {
    const api = e.api;
    apiRef.current = api;
    api.onDidLayoutChange(() => {
      markStretchedGroups(api);
      keepMinimumWidths(api);
    });
    api.onDidRemovePanel((panel) => {
      const type = panelType(panel.view.contentComponent);
      if (!type?.onClose) return;
      const params = (panel.params ?? {}) as Record<string, unknown>;
      // A panel dragged elsewhere is removed and added again: only a panel that stays
      // gone was closed.
      setTimeout(() => {
        if (!api.getPanel(panel.id)) type.onClose!(params);
      }, 0);
    });
    const { layouts } = useLayout.getState();
    // Where the user left off, else the chosen preset.
    const current = currentView(layouts)?.layout;
    const preset = layouts.presets[layouts.activePreset];
    let restored = false;
    for (const saved of [current, preset]) {
      if (!saved || restored) continue;
      try {
        api.fromJSON(saved as SerializedDockview);
        restored = true;
      } catch (err) {
        console.warn("saved layout could not be restored", err);
      }
    }
    if (!restored) defaultLayout(api);
    else if (current) dropTransientPanels(api);
    markStretchedGroups(api);
    keepMinimumWidths(api);
    useLayout.getState().attach({
      serialize: () => api.toJSON(),
      restore: (state) => {
        api.fromJSON(state as SerializedDockview);
        markStretchedGroups(api);
        keepMinimumWidths(api);
      },
      focusGroup: (i) => {
        const group = api.groups[i];
        if (!group) return;
        group.focus();
        focusContent(group.element);
      },
      closePanels: (gone) => {
        for (const p of [...api.panels])
          if (gone({ component: p.view.contentComponent, params: (p.params ?? {}) as Record<string, unknown> })) api.removePanel(p);
      },
      onChange: (fn) => {
        const sub = api.onDidLayoutChange(fn);
        const active = api.onDidActivePanelChange(fn);
        return () => {
          sub.dispose();
          active.dispose();
        };
      },
      openPanel: ({ id, component, title, params }) => {
        const existing = api.getPanel(id);
        if (existing) {
          // Activating the panel already shown would take its content out of the page and put
          // it back, which leaves a terminal's canvas blank until its next output.
          if (existing.group.activePanel !== existing) existing.api.setActive();
          else if (api.activeGroup !== existing.group) existing.group.api.setActive();
          return;
        }
        const same = api.panels.filter((p) => p.view.contentComponent === component);
        const last = same[same.length - 1];
        // Another panel of a kind already open becomes a tab beside it (shells, watched side by
        // side, excepted). Any other opens as a column right of where the user works while
        // every column keeps its minimum width, else as a tab where no terminal is hidden by it.
        let position: AddPanelOptions["position"];
        if (last && !SIDE_BY_SIDE.has(component)) {
          position = { referencePanel: last.id, direction: "within" };
        } else {
          const reference = last?.group.id ?? api.activeGroup?.id ?? null;
          const place = placeNewPanel(columnsOf(api), reference, panelMinWidth(component), api.width);
          if (place?.kind === "column") position = { referenceGroup: place.beside, direction: "right" };
          else if (place) position = { referenceGroup: last?.group.id ?? place.group, direction: "within" };
        }
        api.addPanel({ id, component, title, params, position });
        markStretchedGroups(api);
      },
    });
  }

  return (
    <div ref={boxRef} className="h-full w-full">
      <DockviewReact
        className="h-full w-full"
        theme={vornTheme}
        components={components}
        onReady={onReady}
        watermarkComponent={EmptyWorkbench}
      />
    </div>
  );
}
