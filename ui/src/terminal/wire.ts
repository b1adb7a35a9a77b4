import { classifyKey, NEW_LINE } from "./keys";
import { clipboardImage, droppedPaths, pathInput } from "./dropPaste";
import { useNotices } from "../stores/notices";
import type { TerminalSource } from "./sources";

// The part of an xterm.js terminal that the wiring uses, so it can be tested without one.
export interface TermLike {
  cols: number;
  rows: number;
  attachCustomKeyEventHandler(handler: (e: KeyboardEvent) => boolean): void;
  onData(cb: (data: string) => void): { dispose(): void };
  onResize(cb: (size: { cols: number; rows: number }) => void): { dispose(): void };
}

export interface Wiring {
  dispose(): void;
  // Tells the process the terminal's size (only when it changed since the last time).
  announceSize(): void;
}

// Keys, input and size of a terminal to its source. `current` gives the source in force.
export function wireTerminal(term: TermLike, current: () => TerminalSource): Wiring {
  term.attachCustomKeyEventHandler((e) => {
    const verdict = classifyKey(e);
    if (verdict === "pass") return true;
    if (verdict === "newline" && !current().readOnly) current().input(NEW_LINE);
    e.preventDefault();
    return false;
  });
  const data = term.onData((d) => {
    if (!current().readOnly) current().input(d);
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

// Types dropped or pasted file names into the terminal, each one only a name; names that
// would act as keys are refused with a message instead.
export function typePaths(src: TerminalSource, paths: string[]): void {
  if (src.readOnly || paths.length === 0) return;
  const what = pathInput(paths);
  if ("refused" in what) useNotices.getState().push(what.refused);
  else src.input(what.text);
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
  el.addEventListener("paste", onPaste, true);
  el.addEventListener("dragover", onDragOver);
  el.addEventListener("drop", onDrop);
  return () => {
    el.removeEventListener("paste", onPaste, true);
    el.removeEventListener("dragover", onDragOver);
    el.removeEventListener("drop", onDrop);
  };
}
