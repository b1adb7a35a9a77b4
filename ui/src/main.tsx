import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { App } from "./App";
import { writeAgentColors } from "./agentCatalog";
import { startBridge } from "./boot";
import { usePreferences } from "./stores/preferences";
import { useLayout } from "./stores/layout";
import { installContextMenuGuard } from "./components/ContextMenu";
import { startSession } from "./stores/session";

writeAgentColors();
installContextMenuGuard();
startBridge();
// The session falls back to the recent workspaces, so it waits for the preferences.
void usePreferences.getState().load().then(() => startSession());
void useLayout.getState().load();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
