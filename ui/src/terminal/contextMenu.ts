import type { Terminal } from "@xterm/xterm";
import type { MenuItem } from "../components/MenuList";
import { copyText, pasteInto } from "./clipboard";
import type { TerminalSource } from "./sources";

// A terminal's own edit menu. The right click lands on xterm.js's hidden input box, whose
// text is not what the user sees; these act on the terminal's screen and its input instead.
const terminals = new WeakMap<Element, { term: Terminal; source(): TerminalSource }>();

export function registerTerminalMenu(host: Element, term: Terminal, source: () => TerminalSource): () => void {
  terminals.set(host, { term, source });
  return () => terminals.delete(host);
}

// The menu for a right click on `target`, and the terminal's input box that takes the keyboard back.
export function terminalMenuFor(target: EventTarget | null): { items: MenuItem[]; input: HTMLElement | null } | null {
  let el = target instanceof Element ? target : null;
  for (; el; el = el.parentElement) {
    const t = terminals.get(el);
    if (!t) continue;
    const { term } = t;
    // Each leaves the keyboard with the terminal, as it was before the menu opened.
    const items: MenuItem[] = [
      {
        id: "copy",
        label: "Copy",
        disabled: !term.hasSelection(),
        run: () => {
          term.focus();
          void copyText(term.getSelection());
        },
      },
      {
        id: "paste",
        label: "Paste",
        disabled: t.source().readOnly,
        run: () => {
          term.focus();
          void pasteInto(term, t.source(), "clipboard");
        },
      },
      {
        id: "select-all",
        label: "Select All",
        separatorBefore: true,
        run: () => {
          term.focus();
          term.selectAll();
        },
      },
    ];
    return { items, input: term.textarea ?? null };
  }
  return null;
}
