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
import { startResumeView } from "./resumeView";

writeAgentColors();
installContextMenuGuard();
startBridge();
// The session falls back to the recent workspaces, so it waits for the preferences.
void usePreferences
  .getState()
  .load()
  .then(() => startSession());
const layoutsLoaded = useLayout.getState().load();
startResumeView();

// The workbench is drawn from the saved layouts, a local read that answers at once: drawing
// the rest of the page before it would lay out and paint the whole page twice. A slow
// answer holds the page back only briefly.
void Promise.race([layoutsLoaded, new Promise((r) => setTimeout(r, 250))]).then(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
