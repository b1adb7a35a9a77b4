import { create } from "zustand";
import { listen } from "../bridge";
import { inferTitle, NEXT_MESSAGE_SEPARATOR } from "../api/titles";
import { useAgents } from "./agents";

// Only the latest turns matter for a title; older ones are dropped.
export const MAX_MESSAGES = 12;

interface TitlesState {
  titles: Record<string, string>;
  inferring: Record<string, boolean>;
  messages: Record<string, string[]>;
  // Records what the user sent an agent and asks for a fresh title.
  noteUserMessage(agentId: string, text: string): Promise<void>;
}

export function joinMessages(messages: string[]): string {
  return messages.join(`\n${NEXT_MESSAGE_SEPARATOR}\n`);
}

export const useTitles = create<TitlesState>((set, get) => ({
  titles: {},
  inferring: {},
  messages: {},
  async noteUserMessage(agentId, text) {
    if (text.trim() === "") return;
    const messages = [...(get().messages[agentId] ?? []), text].slice(-MAX_MESSAGES);
    set({ messages: { ...get().messages, [agentId]: messages }, inferring: { ...get().inferring, [agentId]: true } });
    try {
      await inferTitle(agentId, joinMessages(messages));
    } catch (e) {
      console.warn("title inference not started", e);
      set({ inferring: { ...get().inferring, [agentId]: false } });
    }
  },
}));

interface AgentEventPayload {
  agent_id?: unknown;
  event?: { type?: unknown; title?: unknown };
}

// Titles come from the inference and from the output analysis alike. A stopped
// agent stays listed, so its title stays too.
export function startTitleEvents(): () => void {
  const offs = [
    listen<AgentEventPayload>("agent-event", (p) => {
      if (!p || typeof p.agent_id !== "string" || !p.event) return;
      const id = p.agent_id;
      const s = useTitles.getState();
      if (p.event.type === "TitleInferred" && typeof p.event.title === "string" && p.event.title.trim() !== "") {
        const title = p.event.title;
        useTitles.setState({ titles: { ...s.titles, [id]: title }, inferring: { ...s.inferring, [id]: false } });
        // The sidebar shows the entry's title and the saved session keeps it.
        const entry = useAgents.getState().agents[id];
        if (entry) useAgents.setState((a) => ({ agents: { ...a.agents, [id]: { ...a.agents[id], title } } }));
      } else if (p.event.type === "TitleInferenceFailed") {
        // Keep the title we had; a failed attempt is no reason to lose it.
        useTitles.setState({ inferring: { ...s.inferring, [id]: false } });
      }
    }),
  ];
  return () => offs.forEach((off) => off());
}
