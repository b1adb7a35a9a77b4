// Keys the terminal handles itself before xterm.js sees them.

// What Shift+Enter sends: a line feed (Ctrl+J), which the agent programs take as
// a new line in their input, where Enter (a carriage return) would send it.
export const NEW_LINE = "\n";

export interface KeyEventLike {
  type: string;
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export type KeyVerdict = "newline" | "swallow" | "pass";

export function classifyKey(e: KeyEventLike): KeyVerdict {
  if (e.key === "Enter" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
    // The keypress and keyup of the same chord must not reach xterm.js either,
    // or it would send a carriage return after our line feed.
    return e.type === "keydown" ? "newline" : "swallow";
  }
  return "pass";
}
