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
