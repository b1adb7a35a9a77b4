import { listen, ready } from "./bridge";
import { handleCloseRequest } from "./closing";

// Events the shell itself handles. Later areas add theirs next to these.
export function installEventListeners(): () => void {
  const offs = [listen("confirm-close", () => void handleCloseRequest())];
  return () => offs.forEach((off) => off());
}

// Listeners first, then tell the native side it may deliver held-back events.
export function startBridge(): () => void {
  const off = installEventListeners();
  ready();
  return off;
}
