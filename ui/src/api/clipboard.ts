import { invoke } from "../bridge";

export type Selection = "clipboard" | "primary";

// What the desktop clipboard holds, as a terminal pastes it: the files copied in a file
// manager, else an image (already stored, when asked for), else text.
export interface ClipboardContent {
  files: string[];
  // Copied files whose names are not valid text, as the file system shows them.
  unreadable: string[];
  image: string | null;
  text: string | null;
}

// Fails where there is no desktop window (a browser tab).
export function readClipboard(selection: Selection, image: boolean): Promise<ClipboardContent> {
  return invoke<ClipboardContent>("plugin:clipboard|read", { selection, image });
}

export function writeClipboard(text: string, selection: Selection): Promise<null> {
  return invoke<null>("plugin:clipboard|write", { text, selection });
}
