import { lazy, type ComponentType } from "react";
import { registerPanelType, type PanelProps } from "./registry";
// The first screen's panel; every other one loads the first time it is shown.
import { AgentsPanel } from "./agents/AgentsPanel";
import { useShells } from "../stores/shells";

function lazyPanel<M>(load: () => Promise<M>, pick: (m: M) => ComponentType<PanelProps>): ComponentType<PanelProps> {
  return lazy(() => load().then((m) => ({ default: pick(m) })));
}

const SettingsPanel = lazyPanel(
  () => import("./settings/SettingsPanel"),
  (m) => m.SettingsPanel,
);
const SourceControlPanel = lazyPanel(
  () => import("./sourceControl/SourceControlPanel"),
  (m) => m.SourceControlPanel,
);
const FilesPanel = lazyPanel(
  () => import("./files/FilesPanel"),
  (m) => m.FilesPanel,
);
const HistoryPanel = lazyPanel(
  () => import("./history/HistoryPanel"),
  (m) => m.HistoryPanel,
);
const TodosPanel = lazyPanel(
  () => import("./todos/TodosPanel"),
  (m) => m.TodosPanel,
);
const ForgePanel = lazyPanel(
  () => import("./forge/ForgePanel"),
  (m) => m.ForgePanel,
);
const RunPanel = lazyPanel(
  () => import("./run/RunPanel"),
  (m) => m.RunPanel,
);
const ShellPanel = lazyPanel(
  () => import("./shell/ShellPanel"),
  (m) => m.ShellPanel,
);

// Minimum widths: a list beside a viewer needs room for both (the list narrows to 12rem, the
// viewer keeps 15rem); a terminal needs its header's buttons and a readable line.
registerPanelType({ id: "agents", title: "Agents", component: AgentsPanel, stretchWhenAlone: true, minimumWidth: 400, watched: true });
registerPanelType({ id: "settings", title: "Settings", component: SettingsPanel, minimumWidth: 360 });
registerPanelType({ id: "source-control", title: "Source Control", component: SourceControlPanel, minimumWidth: 480 });
registerPanelType({ id: "files", title: "Files", component: FilesPanel, minimumWidth: 480 });
registerPanelType({ id: "history", title: "History", component: HistoryPanel, minimumWidth: 520 });
registerPanelType({ id: "todos", title: "TODOs", component: TodosPanel, minimumWidth: 360 });
registerPanelType({ id: "forge", title: "Pull Requests & Issues", component: ForgePanel, minimumWidth: 400 });
registerPanelType({ id: "run", title: "Run", component: RunPanel, minimumWidth: 360 });
registerPanelType({
  id: "shell",
  title: "Shell",
  component: ShellPanel,
  minimumWidth: 360,
  watched: true,
  transient: true,
  onClose: (params) => {
    if (typeof params.shellId === "string") void useShells.getState().close(params.shellId);
  },
});
