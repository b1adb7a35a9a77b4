import { registerPanelType } from "./registry";
import { AgentsPanel } from "./agents/AgentsPanel";
import { SettingsPanel } from "./settings/SettingsPanel";
import { SourceControlPanel } from "./sourceControl/SourceControlPanel";
import { FilesPanel } from "./files/FilesPanel";
import { HistoryPanel } from "./history/HistoryPanel";
import { TodosPanel } from "./todos/TodosPanel";
import { ForgePanel } from "./forge/ForgePanel";
import { RunPanel } from "./run/RunPanel";
import { ShellPanel } from "./shell/ShellPanel";
import { useShells } from "../stores/shells";

registerPanelType({ id: "agents", title: "Agents", component: AgentsPanel, stretchWhenAlone: true });
registerPanelType({ id: "settings", title: "Settings", component: SettingsPanel });
registerPanelType({ id: "source-control", title: "Source Control", component: SourceControlPanel });
registerPanelType({ id: "files", title: "Files", component: FilesPanel });
registerPanelType({ id: "history", title: "History", component: HistoryPanel });
registerPanelType({ id: "todos", title: "TODOs", component: TodosPanel });
registerPanelType({ id: "forge", title: "Pull Requests & Issues", component: ForgePanel });
registerPanelType({ id: "run", title: "Run", component: RunPanel });
registerPanelType({
  id: "shell",
  title: "Shell",
  component: ShellPanel,
  onClose: (params) => {
    if (typeof params.shellId === "string") void useShells.getState().close(params.shellId);
  },
});
