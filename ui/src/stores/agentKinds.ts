import { create } from "zustand";
import { AGENT_CATALOG } from "../agentCatalog";
import { getAvailableAgentTypes } from "../api/agents";
import type { AgentKind } from "../api/preferences";

// Which agent kinds have their program on PATH. Unknown until asked: then every kind is
// offered and a failed start says why.
interface AgentKindsState {
  installed: AgentKind[] | null;
  load(): Promise<void>;
}

export const useAgentKinds = create<AgentKindsState>((set) => ({
  installed: null,
  async load() {
    try {
      set({ installed: await getAvailableAgentTypes() });
    } catch (e) {
      console.warn("get_available_agent_types failed", e);
    }
  },
}));

// How to install the kind's program when it is known to be missing, else null.
export function missingProgram(kind: AgentKind, installed = useAgentKinds.getState().installed): string | null {
  if (!installed || installed.includes(kind)) return null;
  const k = AGENT_CATALOG.find((c) => c.kind === kind);
  return `${k?.label ?? kind} is not installed. ${k?.install ?? ""}`.trim();
}
