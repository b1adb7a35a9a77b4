import { Suspense, useEffect, useMemo, useRef } from "react";
import {
  DockviewReact,
  type DockviewApi,
  type DockviewReadyEvent,
  type DockviewTheme,
  type IDockviewPanelProps,
  type SerializedDockview,
} from "dockview";
import { panelType, panelTypes, shouldStretch } from "../panels/registry";
import { useLayout } from "../stores/layout";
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

  function onReady(e: DockviewReadyEvent) {
    const api = e.api;
    apiRef.current = api;
    api.onDidLayoutChange(() => markStretchedGroups(api));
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
    const saved = layouts.presets[layouts.activePreset];
    try {
      if (saved) api.fromJSON(saved as SerializedDockview);
      else defaultLayout(api);
    } catch (err) {
      console.warn("saved layout could not be restored", err);
      defaultLayout(api);
    }
    markStretchedGroups(api);
    useLayout.getState().attach({
      serialize: () => api.toJSON(),
      restore: (state) => {
        api.fromJSON(state as SerializedDockview);
        markStretchedGroups(api);
      },
      focusGroup: (i) => api.groups[i]?.focus(),
      openPanel: ({ id, component, title, params }) => {
        const existing = api.getPanel(id);
        if (existing) {
          existing.api.setActive();
          return;
        }
        const same = api.panels.filter((p) => p.view.contentComponent === component);
        const last = same[same.length - 1];
        // Another panel of a kind already open becomes a tab beside it; the first opens as a
        // column to the right. Shells are the exception: they are watched side by side.
        const position = last
          ? { referencePanel: last.id, direction: SIDE_BY_SIDE.has(component) ? ("right" as const) : ("within" as const) }
          : api.activePanel
            ? { referencePanel: api.activePanel.id, direction: "right" as const }
            : undefined;
        api.addPanel({ id, component, title, params, position });
        markStretchedGroups(api);
      },
    });
  }

  return (
    <DockviewReact
      className="h-full w-full"
      theme={vornTheme}
      components={components}
      onReady={onReady}
      watermarkComponent={EmptyWorkbench}
    />
  );
}
