import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { App } from "./App";
import { writeAgentColors } from "./agentCatalog";
import { startBridge } from "./boot";
import { usePreferences } from "./stores/preferences";
import { useLayout } from "./stores/layout";
import { installContextMenuGuard } from "./components/ContextMenu";

writeAgentColors();
installContextMenuGuard();
startBridge();
void usePreferences.getState().load();
void useLayout.getState().load();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
