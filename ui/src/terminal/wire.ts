import { classifyKey, NEW_LINE } from "./keys";
import { clipboardImage, droppedPaths } from "./dropPaste";
import { clipboardKey, copyText, pasteInto, typePaths } from "./clipboard";
import { inDesktopWindow, listen } from "../bridge";
import type { TerminalSource } from "./sources";

// The part of an xterm.js terminal that the wiring uses, so it can be tested without one.
export interface TermLike {
  cols: number;
  rows: number;
  attachCustomKeyEventHandler(handler: (e: KeyboardEvent) => boolean): void;
  onData(cb: (data: string) => void): { dispose(): void };
  onResize(cb: (size: { cols: number; rows: number }) => void): { dispose(): void };
  // For copy and paste by keys; a terminal without them leaves those keys alone.
  hasSelection?(): boolean;
  getSelection?(): string;
  clearSelection?(): void;
  paste?(text: string): void;
}

export interface Wiring {
  dispose(): void;
  // Tells the process the terminal's size (only when it changed since the last time).
  announceSize(): void;
}

function isCtrlC(e: KeyboardEvent): boolean {
  return e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && e.key.toLowerCase() === "c";
}

// Keys, input and size of a terminal to its source. `current` gives the source in force.
export function wireTerminal(term: TermLike, current: () => TerminalSource): Wiring {
  const send = (d: string) => {
    if (!current().readOnly) current().input(d);
  };
  // While the clipboard is read for a paste, the keys typed after it wait, so an Enter
  // pressed right after Ctrl+V sends the pasted text rather than going out before it.
  let reading = 0;
  let held = "";
  // The pasted text itself goes out at once.
  let pasting = false;
  const target = {
    paste: (t: string) => {
      pasting = true;
      try {
        term.paste!(t);
      } finally {
        pasting = false;
      }
    },
  };
  const pasteFromKeys = () => {
    reading++;
    void pasteInto(target, current(), "clipboard").finally(() => {
      if (--reading > 0 || !held) return;
      const later = held;
      held = "";
      send(later);
    });
  };
  term.attachCustomKeyEventHandler((e) => {
    // Ctrl+C on a selection copies it, as terminals in editors do; without one the
    // program gets its interrupt.
    if (e.type === "keydown" && isCtrlC(e) && term.hasSelection?.()) {
      void copyText(term.getSelection!());
      term.clearSelection?.();
      e.preventDefault();
      return false;
    }
    const clip = term.paste ? clipboardKey(e, !!current().pasteImage) : null;
    // Copy is ours everywhere (the browser would send Ctrl+C's interrupt); paste only where
    // the clipboard is read natively, elsewhere the browser's own paste reaches the terminal.
    if (clip === "copy" || (clip === "paste" && inDesktopWindow())) {
      if (e.type === "keydown") {
        if (clip === "copy") {
          if (term.hasSelection?.()) void copyText(term.getSelection!());
        } else pasteFromKeys();
      }
      e.preventDefault();
      return false;
    }
    const verdict = classifyKey(e);
    if (verdict === "pass") return true;
    if (verdict === "newline") {
      if (reading > 0) held += NEW_LINE;
      else send(NEW_LINE);
    }
    e.preventDefault();
    return false;
  });
  const data = term.onData((d) => {
    if (reading > 0 && !pasting) held += d;
    else send(d);
  });
  let last = "";
  const sendSize = (cols: number, rows: number) => {
    const key = `${cols}x${rows}`;
    if (key === last) return;
    last = key;
    current().resize(cols, rows);
  };
  const resize = term.onResize(({ cols, rows }) => sendSize(cols, rows));
  return {
    dispose() {
      data.dispose();
      resize.dispose();
    },
    announceSize: () => sendSize(term.cols, term.rows),
  };
}

// Pasted images and dropped files on the terminal's element.
export function wireDropPaste(el: HTMLElement, current: () => TerminalSource): () => void {
  const onPaste = (e: ClipboardEvent) => {
    const src = current();
    const items = e.clipboardData?.items;
    if (!items || !src.pasteImage || src.readOnly) return;
    const file = clipboardImage(items);
    if (!file) return;
    // The image is ours to handle; the terminal would paste nothing useful.
    e.preventDefault();
    e.stopPropagation();
    void file
      .arrayBuffer()
      .then((buf) => src.pasteImage!(new Uint8Array(buf)))
      .catch((err) => console.warn("pasting the image failed", err));
  };
  const onDragOver = (e: DragEvent) => {
    if (!current().readOnly) e.preventDefault();
  };
  const onDrop = (e: DragEvent) => {
    const src = current();
    if (!e.dataTransfer || src.readOnly) return;
    const paths = droppedPaths(e.dataTransfer);
    if (paths.length === 0) return;
    e.preventDefault();
    typePaths(src, paths);
  };
  // In the desktop window the engine gives the page no path of a dropped file: the window
  // takes the drop and says where it fell.
  const offNative = inDesktopWindow()
    ? listen<{ paths?: string[]; unreadable?: string[]; x?: number; y?: number }>("files-dropped", (p) => {
        if (!p || typeof p.x !== "number" || typeof p.y !== "number") return;
        const at = document.elementFromPoint(p.x, p.y);
        if (!at || !el.contains(at)) return;
        typePaths(current(), Array.isArray(p.paths) ? p.paths : [], Array.isArray(p.unreadable) ? p.unreadable : []);
      })
    : () => {};
  el.addEventListener("paste", onPaste, true);
  el.addEventListener("dragover", onDragOver);
  el.addEventListener("drop", onDrop);
  return () => {
    offNative();
    el.removeEventListener("paste", onPaste, true);
    el.removeEventListener("dragover", onDragOver);
    el.removeEventListener("drop", onDrop);
  };
}
