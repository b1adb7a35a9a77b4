// Copy and paste in the terminals, as Linux terminals do them: Ctrl+Shift+C and Ctrl+Shift+V,
// Shift+Insert, selecting copies to the primary selection and a middle click pastes it. In
// the desktop window the clipboard is read natively, since the engine gives the page
// neither its images nor the files copied in a file manager; in a browser tab the
// browser's own clipboard serves.
import { inDesktopWindow } from "../bridge";
import { readClipboard, writeClipboard, type Selection } from "../api/clipboard";
import { useNotices } from "../stores/notices";
import { pathInput, quotePath, visibleName } from "./dropPaste";
import type { TerminalSource } from "./sources";

export interface PasteTarget {
  paste(text: string): void;
}

function failed(what: string) {
  return (e: unknown) => useNotices.getState().push(`${what} failed: ${e instanceof Error ? e.message : String(e)}`);
}

// Types dropped or pasted file names into the terminal, each one only a name; names that
// would act as keys are refused with a message instead.
export function typePaths(src: TerminalSource, paths: string[], unreadable: string[] = []): void {
  if (src.readOnly) return;
  if (unreadable.length > 0) {
    const shown = unreadable.slice(0, 3).map(visibleName).join(", ");
    useNotices
      .getState()
      .push(`Nothing was typed: ${shown} ${unreadable.length === 1 ? "is not a name" : "are not names"} that can be typed as text.`);
    return;
  }
  if (paths.length === 0) return;
  const what = pathInput(paths);
  if ("refused" in what) useNotices.getState().push(what.refused);
  else src.input(what.text);
}

// The markers of a bracketed paste inside the pasted text would end the paste early and
// let the rest act as typed keys.
export function cleanPaste(text: string): string {
  return text.replace(/\x1b\[20[01]~/g, "");
}

// Writes through a selected hidden field where the browser refuses its clipboard interface
// (a page that is not a secure context).
async function browserCopy(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Fall through to the editing command.
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.className = "fixed left-0 top-0 opacity-0";
  document.body.appendChild(field);
  field.select();
  try {
    document.execCommand("copy");
  } finally {
    field.remove();
  }
}

export async function copyText(text: string, selection: Selection = "clipboard"): Promise<void> {
  if (!text) return;
  if (inDesktopWindow()) await writeClipboard(text, selection).catch(failed("Copying"));
  else if (selection === "clipboard") await browserCopy(text);
}

// Pastes the clipboard (or the primary selection) into the terminal of `src`.
export async function pasteInto(term: PasteTarget, src: TerminalSource, selection: Selection): Promise<void> {
  if (src.readOnly) return;
  if (!inDesktopWindow()) {
    if (selection !== "clipboard") return;
    try {
      const text = await navigator.clipboard.readText();
      if (text) term.paste(cleanPaste(text));
    } catch {
      // The terminal's input box takes the browser's own paste.
      document.execCommand("paste");
    }
    return;
  }
  let got;
  try {
    got = await readClipboard(selection, !!src.pasteImage);
  } catch (e) {
    failed("Pasting")(e);
    return;
  }
  if (got.files.length > 0 || got.unreadable.length > 0) typePaths(src, got.files, got.unreadable);
  else if (got.image) src.input(quotePath(got.image));
  else if (got.text) term.paste(cleanPaste(got.text));
}

// The keys of copy and paste in a terminal; `agent`: Ctrl+V pastes too (images above all),
// where a shell takes it as a key of its own.
export type ClipboardKey = "copy" | "paste" | null;

export function clipboardKey(
  e: { key: string; code?: string; shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean },
  agent: boolean,
): ClipboardKey {
  if (e.altKey || e.metaKey) return null;
  const letter = e.key.length === 1 ? e.key.toLowerCase() : "";
  if (e.ctrlKey && e.shiftKey && letter === "c") return "copy";
  if (e.ctrlKey && e.shiftKey && letter === "v") return "paste";
  if (!e.ctrlKey && e.shiftKey && e.key === "Insert") return "paste";
  if (agent && e.ctrlKey && !e.shiftKey && letter === "v") return "paste";
  return null;
}

// The part of an xterm.js terminal the selection wiring uses.
export interface SelectionTerm extends PasteTarget {
  hasSelection(): boolean;
  getSelection(): string;
  onSelectionChange(cb: () => void): { dispose(): void };
  modes: { mouseTrackingMode: string };
}

// Selecting copies to the primary selection; a middle click pastes it (with Shift also
// where the program reads the mouse itself). Only in the desktop window: a browser has
// no primary selection to offer the page.
export function wireSelection(term: SelectionTerm, el: HTMLElement, current: () => TerminalSource): () => void {
  if (!inDesktopWindow()) return () => {};
  let timer: ReturnType<typeof setTimeout> | null = null;
  const selection = term.onSelectionChange(() => {
    if (timer) clearTimeout(timer);
    // Once the drag that makes the selection rests, not at every cell it passes.
    timer = setTimeout(() => {
      timer = null;
      if (term.hasSelection()) void copyText(term.getSelection(), "primary");
    }, 80);
  });
  const ours = (e: MouseEvent) => e.button === 1 && (e.shiftKey || term.modes.mouseTrackingMode === "none");
  const onDown = (e: MouseEvent) => {
    if (!ours(e)) return;
    // Neither the engine's own middle-click paste nor the terminal's mouse report.
    e.preventDefault();
    e.stopPropagation();
    void pasteInto(term, current(), "primary");
  };
  const swallow = (e: MouseEvent) => {
    if (!ours(e)) return;
    e.preventDefault();
    e.stopPropagation();
  };
  el.addEventListener("mousedown", onDown, true);
  el.addEventListener("mouseup", swallow, true);
  el.addEventListener("auxclick", swallow, true);
  return () => {
    if (timer) clearTimeout(timer);
    selection.dispose();
    el.removeEventListener("mousedown", onDown, true);
    el.removeEventListener("mouseup", swallow, true);
    el.removeEventListener("auxclick", swallow, true);
  };
}
