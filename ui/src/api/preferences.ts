import { invoke } from "../bridge";
import { AGENT_KINDS, perKind, type AgentKind } from "../agentCatalog";

export { AGENT_KINDS, type AgentKind };

export type ThemeId = "dark" | "catppuccin-mocha" | "nord" | "gruvbox-dark" | "vscode-dark" | "vorn-light";

export interface AgentDefaults {
  workspace: string;
  model: string;
  agentType: AgentKind;
}

export interface Preferences {
  fontSize: number;
  theme: ThemeId | string;
  shortcuts: Record<string, string>;
  agentDefaults: AgentDefaults;
  defaultPreset: string;
  recentWorkspaces: string[];
  crashFeedEnabled: boolean;
  lastRunCommands: Record<string, unknown>;
  lastRunUrls: Record<string, unknown>;
  autoCheckUpdates: boolean;
  basePort: number;
  autoOpenRunUrl: boolean;
  shareDepLinks: boolean;
  shareAssetLinks: boolean;
  shareAssetLinksIncludeSecrets: boolean;
  assetHookTimeoutSecs: number;
  disableAllHooks: boolean;
  workspaceFilters: Record<string, unknown>;
  agentExtraArgs: Record<AgentKind, string | null>;
  // Keys written by other versions are kept and written back.
  [other: string]: unknown;
}

export function defaultPreferences(): Preferences {
  return {
    fontSize: 13,
    theme: "dark",
    shortcuts: {},
    agentDefaults: { workspace: "", model: "claude", agentType: "ClaudeCode" },
    defaultPreset: "default",
    recentWorkspaces: [],
    crashFeedEnabled: true,
    lastRunCommands: {},
    lastRunUrls: {},
    autoCheckUpdates: true,
    basePort: 5173,
    autoOpenRunUrl: true,
    shareDepLinks: false,
    shareAssetLinks: true,
    shareAssetLinksIncludeSecrets: true,
    assetHookTimeoutSecs: 120,
    disableAllHooks: false,
    workspaceFilters: {},
    agentExtraArgs: perKind(() => null),
  };
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

// The stored file is the interface's own and may be old, partial or not an
// object at all: fill what is missing and keep what is unknown.
export function normalizePreferences(stored: unknown): Preferences {
  const base = defaultPreferences();
  if (!isObject(stored)) return base;
  const out: Preferences = { ...base, ...stored } as Preferences;
  if (isObject(stored.agentDefaults)) {
    out.agentDefaults = { ...base.agentDefaults, ...stored.agentDefaults } as AgentDefaults;
  } else {
    out.agentDefaults = base.agentDefaults;
  }
  if (isObject(stored.agentExtraArgs)) {
    out.agentExtraArgs = { ...base.agentExtraArgs, ...stored.agentExtraArgs } as Preferences["agentExtraArgs"];
  } else {
    out.agentExtraArgs = base.agentExtraArgs;
  }
  if (typeof stored.fontSize !== "number" || !Number.isFinite(stored.fontSize)) out.fontSize = base.fontSize;
  if (typeof stored.theme !== "string") out.theme = base.theme;
  if (!isObject(stored.shortcuts)) out.shortcuts = base.shortcuts;
  return out;
}

export function getPreferences(): Promise<unknown> {
  return invoke<unknown>("get_preferences");
}

export function savePreferences(preferences: Preferences): Promise<null> {
  return invoke<null>("save_preferences", { preferences });
}

// Where the user was: the panels as they were laid out and what was selected, brought back
// by a reload or the next start.
export interface CurrentView {
  layout: unknown;
  workspace: string | null;
  agent: string | null;
}

export interface Layouts {
  presets: Record<string, unknown>;
  activePreset: string;
  current?: CurrentView;
  [other: string]: unknown;
}

// The saved view, or null for a file from before it was kept or one that is not readable.
export function currentView(layouts: Layouts): CurrentView | null {
  const c = layouts.current as unknown;
  if (!isObject(c) || !isObject(c.layout)) return null;
  const text = (v: unknown) => (typeof v === "string" && v ? v : null);
  return { layout: c.layout, workspace: text(c.workspace), agent: text(c.agent) };
}

export function normalizeLayouts(stored: unknown): Layouts {
  if (!isObject(stored)) return { presets: {}, activePreset: "default" };
  return {
    ...stored,
    presets: isObject(stored.presets) ? stored.presets : {},
    activePreset: typeof stored.activePreset === "string" ? stored.activePreset : "default",
  };
}

export function getLayouts(): Promise<unknown> {
  return invoke<unknown>("get_layouts");
}

export function saveLayouts(layouts: Layouts): Promise<null> {
  return invoke<null>("save_layouts", { layouts });
}
