import { setNewAgentHandler } from "./actions";
import { AGENT_CATALOG } from "./agentCatalog";
import { AGENT_KINDS, type AgentKind } from "./api/preferences";
import * as session from "./api/session";
import { registerCommands, type PaletteCommand } from "./palette";
import { actionShortcut } from "./shortcuts";
import { agentName, agentWorkspace, useAgents, workspaceLabel } from "./stores/agents";
import { usePreferences } from "./stores/preferences";
import { useUi } from "./stores/ui";
import { chooseWorkspace, knownWorkspaces } from "./workspaces";
import { removeAgent } from "./discardChecks";
import { missingProgram } from "./stores/agentKinds";
import { currentWorkspace } from "./stores/selectedWorkspace";

export function kindLabel(kind: AgentKind): string {
  return AGENT_CATALOG.find((a) => a.kind === kind)?.label ?? kind;
}

export function defaultKind(): AgentKind {
  const k = usePreferences.getState().prefs.agentDefaults?.agentType;
  return AGENT_KINDS.includes(k) ? k : "ClaudeCode";
}

export { currentWorkspace };

export function startAgent(kind: AgentKind, workspace: string | null): void {
  const missing = missingProgram(kind);
  if (missing) {
    // Nothing is created for a program that is not there; the sidebar says how to get it.
    const agentId = `missing-${kind}-${Date.now()}`;
    useAgents.setState((s) => ({ failures: [...s.failures, { agentId, name: kindLabel(kind), workspace, error: missing }] }));
    return;
  }
  void useAgents.getState().start(kind, workspace, { select: true });
}

// Ctrl+N: an agent of the default kind in the current workspace, selected so its
// terminal takes the keys at once. With no workspace chosen the palette asks which.
export function newAgent(): void {
  const ws = currentWorkspace();
  if (!ws) {
    useUi.getState().openPalette("New agent");
    return;
  }
  startAgent(defaultKind(), ws);
}

function workspaceStep(kind: AgentKind): PaletteCommand[] {
  return [
    ...knownWorkspaces().map((w) => ({
      id: `agent.ws.${w}`,
      title: workspaceLabel(w),
      keywords: [w],
      run: () => startAgent(kind, w),
    })),
    { id: "agent.ws.none", title: "No repository (free agent)", run: () => startAgent(kind, null) },
    {
      id: "agent.ws.open",
      title: "Open folder…",
      run: () => {
        useUi.getState().closePalette();
        void chooseWorkspace().then((w) => w && startAgent(kind, w));
      },
    },
  ];
}

function chainSteps(): PaletteCommand[] {
  const s = useAgents.getState();
  const live = s.order.map((id) => s.agents[id]).filter((e) => e?.live);
  if (live.length === 0) throw "No running agent to chain after";
  return live.map((pred) => ({
    id: `chain.after.${pred.info.id}`,
    title: agentName(pred),
    keywords: [workspaceLabel(agentWorkspace(pred.info))],
    next: {
      placeholder: "Kind of the next agent",
      commands: () =>
        AGENT_KINDS.map((kind) => ({
          id: `chain.kind.${kind}`,
          title: kindLabel(kind),
          next: {
            placeholder: "Workspace of the next agent",
            commands: () =>
              knownWorkspaces().map((w) => ({
                id: `chain.ws.${w}`,
                title: workspaceLabel(w),
                keywords: [w],
                prompt: { placeholder: "Instruction for the next agent" },
                run: async (instruction?: string) => {
                  await session.defineChain({
                    predecessorId: pred.info.id,
                    successorWorkspace: w,
                    successorInstruction: instruction ?? "",
                    successorName: `${kindLabel(kind)} after ${pred.info.name}`,
                    successorAgentType: kind,
                  });
                },
              })),
          },
          run: () => {},
        })),
    },
    run: () => {},
  }));
}

async function chainList(): Promise<PaletteCommand[]> {
  const links = await session.getChains();
  if (links.length === 0) return [{ id: "chains.none", title: "No chains defined", run: () => {} }];
  const names = useAgents.getState().agents;
  return links.map((l) => ({
    id: `chains.${l.chain_id}`,
    title: `${names[l.predecessor_id]?.info.name ?? l.predecessor_id} → ${kindLabel(l.successor_config.agent_type)} in ${workspaceLabel(
      l.successor_config.workspace,
    )}: ${l.status}`,
    keywords: [l.successor_config.instruction],
    run: () => {},
  }));
}

export function registerAgentCommands(): () => void {
  setNewAgentHandler(newAgent);
  const off = registerCommands(() => {
    const s = useAgents.getState();
    const selected = s.selectedId ? s.agents[s.selectedId] : null;
    const list: PaletteCommand[] = [
      ...AGENT_KINDS.map((kind) => ({
        id: `agent.new.${kind}`,
        group: "Agents",
        title: `New agent: ${kindLabel(kind)}${missingProgram(kind) ? " (not installed)" : ""}`,
        keywords: ["start", "new agent"],
        shortcut: kind === defaultKind() ? actionShortcut("newAgent") : undefined,
        next: { placeholder: "Workspace for the agent", commands: () => workspaceStep(kind) },
        run: () => {},
      })),
      {
        id: "chain.define",
        group: "Chains",
        title: "Chain an agent after…",
        keywords: ["chain", "next", "then"],
        next: { placeholder: "Agent to wait for", commands: chainSteps },
        run: () => {},
      },
      {
        id: "chain.list",
        group: "Chains",
        title: "Show chains",
        keywords: ["chain"],
        next: { placeholder: "Chains", commands: chainList },
        run: () => {},
      },
    ];
    if (selected) {
      const id = selected.info.id;
      if (selected.live)
        list.push({ id: "agent.stop", group: "Agents", title: `Stop ${agentName(selected)}`, run: () => useAgents.getState().stop(id) });
      if (selected.info.state.type !== "Init" || !selected.live)
        list.push({
          id: "agent.restart",
          group: "Agents",
          title: `Restart ${agentName(selected)}`,
          run: () => void useAgents.getState().restart(id),
        });
      list.push({ id: "agent.remove", group: "Agents", title: `Remove ${agentName(selected)}`, run: () => removeAgent(id) });
    }
    return list;
  });
  return () => {
    off();
    setNewAgentHandler(() => useUi.getState().openPalette("agent"));
  };
}
