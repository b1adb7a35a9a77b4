// Pasted images and dropped files become text typed into the terminal.

// A path as one shell word, quoted only when it needs to be.
export function quotePath(path: string): string {
  if (/^[A-Za-z0-9_./~+@%:,=-]+$/.test(path)) return path;
  return `'${path.replace(/'/g, `'\\''`)}'`;
}

// Local file paths from a text/uri-list value; other schemes and comments are skipped.
export function pathsFromUriList(list: string): string[] {
  const out: string[] = [];
  for (const raw of list.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    let url: URL;
    try {
      url = new URL(line);
    } catch {
      continue;
    }
    if (url.protocol !== "file:" || (url.host !== "" && url.host !== "localhost")) continue;
    try {
      out.push(decodeURIComponent(url.pathname));
    } catch {
      continue;
    }
  }
  return out;
}

// Control characters (C0, DEL and C1): a terminal's program takes each as a key, so a name
// holding one (Ctrl-U erases the line, a carriage return runs it) is never typed.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export function holdsControl(name: string): boolean {
  return CONTROL.test(name);
}

// A name as a person can read it in a message: control characters as \xNN.
export function visibleName(name: string): string {
  return name.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
}

// What dropping or pasting these paths does: the text to type, or, when any name holds a
// control character, nothing typed and the message that says why.
export function pathInput(paths: string[]): { text: string } | { refused: string } {
  const bad = paths.filter(holdsControl);
  if (bad.length === 0) return { text: typedPaths(paths) };
  const shown = bad.slice(0, 3).map(visibleName).join(", ") + (bad.length > 3 ? ` and ${bad.length - 3} more` : "");
  return {
    refused: `Nothing was typed: ${bad.length === 1 ? "the name" : "names"} ${shown} ${bad.length === 1 ? "holds" : "hold"} control characters, which the terminal would take as keys.`,
  };
}

// The text typed for dropped paths: quoted words separated by blanks, and a blank
// after the last so the next word does not stick to it.
export function typedPaths(paths: string[]): string {
  return paths.length ? paths.map(quotePath).join(" ") + " " : "";
}

export interface DataTransferLike {
  getData(type: string): string;
  types?: readonly string[];
}

export function droppedPaths(dt: DataTransferLike): string[] {
  return pathsFromUriList(dt.getData("text/uri-list") ?? "");
}

// The first image on the clipboard, if any.
export function clipboardImage(items: ArrayLike<{ kind: string; type: string; getAsFile(): File | null }>): File | null {
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (it.kind === "file" && it.type.startsWith("image/")) return it.getAsFile();
  }
  return null;
}
