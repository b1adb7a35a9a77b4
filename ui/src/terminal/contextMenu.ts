import type { Terminal } from "@xterm/xterm";
import type { MenuItem } from "../components/MenuList";

// A terminal's own edit menu. The right click lands on xterm.js's hidden input box, whose
// text is not what the user sees; these act on the terminal's screen and its input instead.
const terminals = new WeakMap<Element, { term: Terminal; readOnly(): boolean }>();

export function registerTerminalMenu(host: Element, term: Terminal, readOnly: () => boolean): () => void {
  terminals.set(host, { term, readOnly });
  return () => terminals.delete(host);
}

// Writes through a selected hidden field where the clipboard interface is refused (a page
// that is not a secure context).
async function copyText(text: string): Promise<void> {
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

async function pasteInto(term: Terminal): Promise<void> {
  term.focus();
  try {
    const text = await navigator.clipboard.readText();
    if (text) term.paste(text);
  } catch {
    // The terminal's input box takes the browser's own paste.
    document.execCommand("paste");
  }
}

export function terminalMenuFor(target: EventTarget | null): MenuItem[] | null {
  let el = target instanceof Element ? target : null;
  for (; el; el = el.parentElement) {
    const t = terminals.get(el);
    if (!t) continue;
    const { term } = t;
    return [
      { id: "copy", label: "Copy", disabled: !term.hasSelection(), run: () => void copyText(term.getSelection()) },
      { id: "paste", label: "Paste", disabled: t.readOnly(), run: () => void pasteInto(term) },
      { id: "select-all", label: "Select All", separatorBefore: true, run: () => term.selectAll() },
    ];
  }
  return null;
}
