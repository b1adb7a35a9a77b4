import type { ShortcutAction } from "./shortcuts";
import { useUi } from "./stores/ui";
import { useLayout } from "./stores/layout";

// The agent start flow installs its own at start-up; until then the palette's agent list opens.
let newAgentHandler: () => void = () => useUi.getState().openPalette("agent");

export function setNewAgentHandler(fn: () => void): void {
  newAgentHandler = fn;
}

export function runShortcutAction(action: ShortcutAction): void {
  switch (action) {
    case "palette":
    case "paletteAlt":
      useUi.getState().togglePalette();
      break;
    case "newAgent":
      newAgentHandler();
      break;
    case "zen":
      useLayout.getState().toggleZen();
      break;
    case "settings":
      useUi.getState().openSettings();
      break;
    case "focusPanel1":
    case "focusPanel2":
    case "focusPanel3":
      useLayout.getState().host?.focusGroup(Number(action.slice(-1)) - 1);
      break;
  }
}
