import { registerBeforeExit } from "./closing";
import { currentView } from "./api/preferences";
import { useAgents } from "./stores/agents";
import { useLayout } from "./stores/layout";
import { useSelectedWorkspace } from "./stores/selectedWorkspace";
import { useSession } from "./stores/session";

// A reload or the next start comes back where the user was: the workbench draws the saved
// panels itself; here the selected agent and workspace come back once the agents are known,
// and from then on the view is kept as it changes.

export const KEEP_DELAY_MS = 300;

// Brings back the saved selection; an agent or workspace that is gone is not selected, and
// the panels of an agent that is gone are closed.
export function restoreSelection(): void {
  const view = currentView(useLayout.getState().layouts);
  if (!view) return;
  const agents = useAgents.getState();
  useLayout.getState().host?.closePanels?.(({ params }) => typeof params.agentId === "string" && !agents.agents[params.agentId]);
  if (view.agent && agents.agents[view.agent]) agents.select(view.agent, false);
  // After the agent, which selects its own workspace: the user may have chosen another since.
  if (view.workspace && useAgents.getState().workspaces.includes(view.workspace)) useSelectedWorkspace.getState().select(view.workspace);
}

function keep(): Promise<void> {
  const host = useLayout.getState().host;
  if (!host) return Promise.resolve();
  return useLayout
    .getState()
    .keepCurrent({ layout: host.serialize(), workspace: useSelectedWorkspace.getState().path, agent: useAgents.getState().selectedId })
    .catch((e) => console.warn("keeping the view failed", e));
}

function when(ready: () => boolean, subscribe: (fn: () => void) => () => void): Promise<void> {
  if (ready()) return Promise.resolve();
  return new Promise((resolve) => {
    const off = subscribe(() => {
      if (!ready()) return;
      off();
      resolve();
    });
  });
}

export function startResumeView(delayMs = KEEP_DELAY_MS): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const offs: (() => void)[] = [];
  const schedule = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void keep();
    }, delayMs);
  };
  const flush = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    return keep();
  };

  void (async () => {
    // Nothing is kept before the saved view was applied: that would write over it.
    await when(
      () => useLayout.getState().loaded && !!useLayout.getState().host,
      (fn) => useLayout.subscribe(fn),
    );
    await when(
      () => useSession.getState().restored,
      (fn) => useSession.subscribe(fn),
    );
    if (stopped) return;
    restoreSelection();
    let host = useLayout.getState().host;
    let offHost = host?.onChange?.(schedule) ?? (() => {});
    offs.push(
      () => offHost(),
      // A workbench drawn anew is a new host to follow.
      useLayout.subscribe((s) => {
        if (s.host === host) return;
        offHost();
        host = s.host;
        offHost = host?.onChange?.(schedule) ?? (() => {});
      }),
      useAgents.subscribe((s, prev) => {
        if (s.selectedId !== prev.selectedId) schedule();
      }),
      useSelectedWorkspace.subscribe((s, prev) => {
        if (s.path !== prev.path) schedule();
      }),
      registerBeforeExit(flush),
    );
    const onHide = () => void flush();
    window.addEventListener("pagehide", onHide);
    offs.push(() => window.removeEventListener("pagehide", onHide));
  })();

  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    for (const off of offs) off();
  };
}
