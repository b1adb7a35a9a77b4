import type { AgentKind } from "./api/preferences";

export interface AgentKindInfo {
  kind: AgentKind;
  label: string;
  color: string;
  colorVar: string;
  // How to install its program when it is not on PATH.
  install: string;
}

export const AGENT_CATALOG: readonly AgentKindInfo[] = [
  { kind: "ClaudeCode", label: "Claude Code", color: "#D97757", colorVar: "--agent-claude", install: "Install it with “npm install -g @anthropic-ai/claude-code”, so that “claude” is on PATH." },
  { kind: "Codex", label: "Codex", color: "#10A37F", colorVar: "--agent-codex", install: "Install it with “npm install -g @openai/codex”, so that “codex” is on PATH." },
  { kind: "KimiCode", label: "Kimi", color: "#1783FF", colorVar: "--agent-kimi", install: "Install Kimi CLI (“uv tool install kimi-cli”), so that “kimi” is on PATH." },
];

// The page paints these for the first frame; the script owns them afterwards.
export function writeAgentColors(root: HTMLElement = document.documentElement): void {
  for (const a of AGENT_CATALOG) root.style.setProperty(a.colorVar, a.color);
}
