import type { ThemeId } from "./api/preferences";

export interface ThemeInfo {
  id: ThemeId;
  label: string;
  // The default theme is the absence of any theme class.
  className: string | null;
  // The highlighting theme of code views drawn on this theme's background.
  codeTheme: CodeThemeName;
}

export type CodeThemeName =
  "github-dark-default" | "catppuccin-mocha" | "nord" | "gruvbox-dark-medium" | "dark-plus" | "github-light-default";

export const THEMES: readonly ThemeInfo[] = [
  { id: "dark", label: "Vorn Dark", className: null, codeTheme: "github-dark-default" },
  { id: "catppuccin-mocha", label: "Catppuccin Mocha", className: "theme-catppuccin-mocha", codeTheme: "catppuccin-mocha" },
  { id: "nord", label: "Nord", className: "theme-nord", codeTheme: "nord" },
  { id: "gruvbox-dark", label: "Gruvbox Dark", className: "theme-gruvbox-dark", codeTheme: "gruvbox-dark-medium" },
  { id: "vscode-dark", label: "VS Code Dark", className: "theme-vscode-dark", codeTheme: "dark-plus" },
  { id: "vorn-light", label: "Vorn Light", className: "theme-vorn-light", codeTheme: "github-light-default" },
];

export function themeInfo(id: string): ThemeInfo {
  return THEMES.find((t) => t.id === id) ?? THEMES[0];
}

// Puts the theme's class on the element that encloses the interface.
export function applyTheme(id: string, root: HTMLElement = document.documentElement): void {
  for (const t of THEMES) if (t.className) root.classList.remove(t.className);
  const cls = themeInfo(id).className;
  if (cls) root.classList.add(cls);
}

export const MIN_FONT_SIZE = 9;
export const MAX_FONT_SIZE = 24;

export function clampFontSize(n: number): number {
  if (!Number.isFinite(n)) return 13;
  return Math.min(MAX_FONT_SIZE, Math.max(MIN_FONT_SIZE, Math.round(n)));
}

export function applyFontSize(px: number, root: HTMLElement = document.documentElement): void {
  root.style.setProperty("--app-font-size", `${clampFontSize(px)}px`);
}
