// Every agent kind the page knows, once; the kind type, the list of kinds and each kind's
// traits are read from here.
export interface AgentKindInfo {
  kind: string;
  label: string;
  color: string;
  colorVar: string;
  // How to install its program when it is not on PATH.
  install: string;
  // Whether it can continue its last conversation; one that cannot starts afresh in its worktree.
  canResume: boolean;
}

export const AGENT_CATALOG = [
  {
    kind: "ClaudeCode",
    label: "Claude Code",
    color: "#D97757",
    colorVar: "--agent-claude",
    install: "Install it with “npm install -g @anthropic-ai/claude-code”, so that “claude” is on PATH.",
    canResume: true,
  },
  {
    kind: "Codex",
    label: "Codex",
    color: "#10A37F",
    colorVar: "--agent-codex",
    install: "Install it with “npm install -g @openai/codex”, so that “codex” is on PATH.",
    canResume: false,
  },
  {
    kind: "KimiCode",
    label: "Kimi",
    color: "#1783FF",
    colorVar: "--agent-kimi",
    install: "Install Kimi CLI (“uv tool install kimi-cli”), so that “kimi” is on PATH.",
    canResume: true,
  },
] as const satisfies readonly AgentKindInfo[];

export type AgentKind = (typeof AGENT_CATALOG)[number]["kind"];
export const AGENT_KINDS: readonly AgentKind[] = AGENT_CATALOG.map((a) => a.kind);

export function canResume(kind: AgentKind): boolean {
  return AGENT_CATALOG.some((a) => a.kind === kind && a.canResume);
}

// One value per kind.
export function perKind<T>(make: (kind: AgentKind) => T): Record<AgentKind, T> {
  return Object.fromEntries(AGENT_KINDS.map((k) => [k, make(k)])) as Record<AgentKind, T>;
}

// The page paints these for the first frame; the script owns them afterwards.
export function writeAgentColors(root: HTMLElement = document.documentElement): void {
  for (const a of AGENT_CATALOG) root.style.setProperty(a.colorVar, a.color);
}
