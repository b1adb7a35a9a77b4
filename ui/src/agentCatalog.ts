import type { AgentKind } from "./api/preferences";

export interface AgentKindInfo {
  kind: AgentKind;
  label: string;
  color: string;
  colorVar: string;
}

export const AGENT_CATALOG: readonly AgentKindInfo[] = [
  { kind: "ClaudeCode", label: "Claude Code", color: "#D97757", colorVar: "--agent-claude" },
  { kind: "Codex", label: "Codex", color: "#10A37F", colorVar: "--agent-codex" },
  { kind: "KimiCode", label: "Kimi", color: "#1783FF", colorVar: "--agent-kimi" },
];

// The page paints these for the first frame; the script owns them afterwards.
export function writeAgentColors(root: HTMLElement = document.documentElement): void {
  for (const a of AGENT_CATALOG) root.style.setProperty(a.colorVar, a.color);
}
