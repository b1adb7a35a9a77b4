import { listen, ready } from "./bridge";
import { handleCloseRequest } from "./closing";
import { startAgentEvents } from "./stores/agents";
import { startHookEvents } from "./stores/hooks";
import { startShellEvents } from "./stores/shells";

// The events the page listens to from its start.
export function installEventListeners(): () => void {
  const offs = [
    // A close from the window asks first; one from a signal (logout, shutdown, kill) does not.
    listen<{ signal?: string } | null>("confirm-close", (p) => void handleCloseRequest({ ask: !p?.signal })),
    // Before ready: a setup hook announced while the page loaded must still be asked.
    startAgentEvents(),
    startShellEvents(),
    startHookEvents(),
  ];
  return () => offs.forEach((off) => off());
}

// Listeners first, then tell the native side it may deliver held-back events.
export function startBridge(): () => void {
  const off = installEventListeners();
  ready();
  return off;
}
