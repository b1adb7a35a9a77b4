import { exitApp } from "./api/app";
import { useUi } from "./stores/ui";
import { confirmQuit, runningAgents } from "./discardChecks";

// Work that must finish before the process ends (saving the session, the
// layout). Features register here; a failing step does not block the exit.
type ExitStep = () => Promise<unknown> | unknown;
const steps = new Set<ExitStep>();

export function registerBeforeExit(step: ExitStep): () => void {
  steps.add(step);
  return () => {
    steps.delete(step);
  };
}

let asking = false;

// The native side holds the close back and asks us; we show the splash,
// finish our work and then exit.
// `ask: false` when the system ends us (a signal): the work is saved without a question, also
// when one is already open.
export async function handleCloseRequest({ ask = true }: { ask?: boolean } = {}): Promise<void> {
  if (useUi.getState().closing || (asking && ask)) return;
  // Running agents are stopped by the exit: the user says so first.
  if (ask && runningAgents().length > 0) {
    asking = true;
    let go = false;
    try {
      go = await confirmQuit();
    } finally {
      asking = false;
    }
    if (!go) return;
  }
  useUi.getState().setClosing(true);
  // Let the splash paint before the work starts.
  await new Promise<void>((r) => setTimeout(r, 0));
  for (const step of [...steps]) {
    try {
      await step();
    } catch (e) {
      console.warn("step before exit failed", e);
    }
  }
  try {
    await exitApp();
  } catch (e) {
    // Without an exit the window would stay behind the splash forever.
    console.error("exit failed", e);
    useUi.getState().setClosing(false);
  }
}
