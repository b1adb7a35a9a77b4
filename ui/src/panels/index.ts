import { registerPanelType } from "./registry";
import { AgentsPanel } from "./agents/AgentsPanel";
import { SettingsPanel } from "./settings/SettingsPanel";

registerPanelType({ id: "agents", title: "Agents", component: AgentsPanel, stretchWhenAlone: true });
registerPanelType({ id: "settings", title: "Settings", component: SettingsPanel });
