// Keyboard shortcuts. "Mod" is Ctrl on Linux and Windows, Cmd on macOS.
import { usePreferences } from "./stores/preferences";

export type ShortcutAction = "palette" | "paletteAlt" | "newAgent" | "zen" | "focusPanel1" | "focusPanel2" | "focusPanel3" | "settings";

export interface ShortcutInfo {
  action: ShortcutAction;
  keys: string;
  description: string;
}

export const SHORTCUTS: readonly ShortcutInfo[] = [
  { action: "palette", keys: "Mod+K", description: "Open the command palette" },
  { action: "paletteAlt", keys: "Mod+Shift+P", description: "Open the command palette (second key)" },
  { action: "newAgent", keys: "Mod+N", description: "New agent" },
  { action: "zen", keys: "Mod+Shift+Z", description: "Toggle zen mode" },
  { action: "focusPanel1", keys: "Mod+1", description: "Jump to the first main panel" },
  { action: "focusPanel2", keys: "Mod+2", description: "Jump to the second main panel" },
  { action: "focusPanel3", keys: "Mod+3", description: "Jump to the third main panel" },
  { action: "settings", keys: "Mod+,", description: "Open settings" },
];

// Handled where they apply (terminal input, menus); listed for the settings page.
export const FIXED_SHORTCUTS: readonly { keys: string; description: string }[] = [
  { keys: "Shift+Enter", description: "New line in an agent's input instead of sending" },
  { keys: "Mod+V", description: "Paste a clipboard image (or text) into the agent conversation" },
  { keys: "Ctrl+Shift+C", description: "Copy the terminal's selection" },
  { keys: "Ctrl+Shift+V", description: "Paste into the terminal" },
  { keys: "Shift+Insert", description: "Paste into the terminal" },
  { keys: "Middle click", description: "Paste the selected text (primary selection) into the terminal" },
  { keys: "F10, Alt", description: "Move to the menu bar, and back" },
  { keys: "Alt+F, A, W, V, H", description: "Open the File, Agent, Workspace, View or Help menu" },
  { keys: "Shift+F10, Menu", description: "Open the menu of the focused item (agent, workspace, terminal, file)" },
  { keys: "Arrows, Home, End, Escape", description: "Move through and close menus" },
];

export function isMac(): boolean {
  return typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform ?? "");
}

interface Chord {
  mod: boolean;
  shift: boolean;
  alt: boolean;
  key: string;
}

export function parseChord(keys: string): Chord | null {
  const parts = keys.split("+").map((p) => p.trim());
  // "Mod+," and "Mod++" keep the last part as the key.
  if (keys.endsWith("++")) parts.splice(parts.length - 2, 2, "+");
  const key = parts.pop();
  if (!key) return null;
  const chord: Chord = { mod: false, shift: false, alt: false, key: key.toLowerCase() };
  for (const p of parts) {
    const m = p.toLowerCase();
    if (m === "mod" || m === "ctrl" || m === "cmd") chord.mod = true;
    else if (m === "shift") chord.shift = true;
    else if (m === "alt") chord.alt = true;
    else return null;
  }
  // A key a keyboard has; a single character or Shift alone would take away typing.
  const fkey = /^f([1-9]|1[0-9]|2[0-4])$/.test(chord.key);
  if (!fkey && !NAMED_KEYS.has(chord.key) && [...chord.key].length !== 1) return null;
  if (!fkey && !chord.mod && !chord.alt) return null;
  return chord;
}

const NAMED_KEYS = new Set([
  "enter",
  "escape",
  "tab",
  "space",
  "backspace",
  "delete",
  "insert",
  "home",
  "end",
  "pageup",
  "pagedown",
  "arrowup",
  "arrowdown",
  "arrowleft",
  "arrowright",
]);

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

function eventKey(e: KeyLike): string {
  // Digits and letters by physical key so Shift does not change them.
  if (e.code?.startsWith("Digit")) return e.code.slice(5);
  if (e.code?.startsWith("Key")) return e.code.slice(3).toLowerCase();
  if (e.key === " ") return "space";
  return e.key.toLowerCase();
}

export function matchesChord(e: KeyLike, chord: Chord, mac = isMac()): boolean {
  const mod = mac ? e.metaKey : e.ctrlKey;
  const otherMod = mac ? e.ctrlKey : e.metaKey;
  return mod === chord.mod && !otherMod && e.shiftKey === chord.shift && e.altKey === chord.alt && eventKey(e) === chord.key;
}

// The user's bindings override the defaults action by action.
export function bindings(overrides: Record<string, string> = {}): Map<ShortcutAction, string> {
  const map = new Map<ShortcutAction, string>();
  for (const s of SHORTCUTS) {
    const o = overrides[s.action];
    map.set(s.action, typeof o === "string" && parseChord(o) ? o : s.keys);
  }
  return map;
}

export function matchShortcut(e: KeyLike, overrides: Record<string, string> = {}, mac = isMac()): ShortcutAction | null {
  for (const [action, keys] of bindings(overrides)) {
    const chord = parseChord(keys);
    if (chord && matchesChord(e, chord, mac)) return action;
  }
  return null;
}

// The keys an action answers to now: the user's binding, else the default.
export function boundKeys(action: ShortcutAction, overrides: Record<string, string> = {}): string {
  return bindings(overrides).get(action) ?? "";
}

export function shortcutLabel(keys: string, mac = isMac()): string {
  return keys
    .split(/\+(?!$)/)
    .map((p) => (p === "Mod" ? (mac ? "⌘" : "Ctrl") : p))
    .join(mac ? "" : "+");
}

// An action's keys as menus, buttons and the palette show them: what it answers to now.
export function actionShortcut(action: ShortcutAction): string {
  return shortcutLabel(boundKeys(action, usePreferences.getState().prefs.shortcuts));
}
