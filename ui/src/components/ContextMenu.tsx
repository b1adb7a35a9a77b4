import { useLayoutEffect, useRef } from "react";
import { create } from "zustand";
import { MenuList, type MenuItem } from "./MenuList";
import { terminalMenuFor } from "../terminal/contextMenu";

interface ContextMenuState {
  open: boolean;
  x: number;
  y: number;
  items: MenuItem[];
  // Where the keyboard was when the menu opened; it goes back there when the menu closes
  // by Escape, a choice or a click beside it, as with a desktop menu.
  returnTo: HTMLElement | null;
  // `owner`: where the keyboard goes back to, when it is not what had it when the menu opened.
  show(x: number, y: number, items: MenuItem[], owner?: HTMLElement | null): void;
  hide(reason?: "escape" | "chosen" | "outside"): void;
}

export const useContextMenu = create<ContextMenuState>((set, get) => ({
  open: false,
  x: 0,
  y: 0,
  items: [],
  returnTo: null,
  show: (x, y, items, owner) => {
    const active = typeof document !== "undefined" ? document.activeElement : null;
    // Shown again over itself (a second menu event for one press), the first place stays.
    const inMenu = active instanceof Element && !!active.closest("[data-context-menu]");
    const returnTo = inMenu ? get().returnTo : (owner ?? (active instanceof HTMLElement && active !== document.body ? active : null));
    set({ open: true, x, y, items, returnTo });
  },
  hide: (reason) => {
    const back = get().returnTo;
    set({ open: false, items: [], returnTo: null });
    if (reason && back?.isConnected) back.focus();
  },
}));

// For components: `onContextMenu={(e) => openContextMenu(e, items)}`.
export function openContextMenu(
  e: { clientX: number; clientY: number; preventDefault(): void; stopPropagation(): void },
  items: MenuItem[],
) {
  e.preventDefault();
  e.stopPropagation();
  if (items.length) useContextMenu.getState().show(e.clientX, e.clientY, items);
}

function isEditable(el: EventTarget | null): el is HTMLInputElement | HTMLTextAreaElement {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

function editItems(target: HTMLInputElement | HTMLTextAreaElement): MenuItem[] {
  const exec = (cmd: string) => () => {
    target.focus();
    document.execCommand(cmd);
  };
  return [
    { id: "cut", label: "Cut", run: exec("cut"), disabled: target.readOnly },
    { id: "copy", label: "Copy", run: exec("copy") },
    { id: "paste", label: "Paste", run: exec("paste"), disabled: target.readOnly },
    { id: "select-all", label: "Select All", separatorBefore: true, run: () => target.select() },
  ];
}

// Shift+F10 or the Menu key: the focused item's own menu, as a right click on it would open.
export function isMenuKey(e: Pick<KeyboardEvent, "key" | "shiftKey" | "ctrlKey" | "altKey" | "metaKey">): boolean {
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey);
}

export function openFocusedItemMenu(doc: Document = document): boolean {
  const target = doc.activeElement;
  if (!(target instanceof HTMLElement) || target === doc.body || target.closest("[data-context-menu], [role=menu], [role=menubar]"))
    return false;
  const r = target.getBoundingClientRect();
  // At the item's top left, inside it, where the menu does not hide the item's first line.
  const x = Math.round(r.left + Math.min(16, r.width / 2));
  const y = Math.round(r.top + Math.min(r.height, 24));
  target.dispatchEvent(
    new MouseEvent("contextmenu", { bubbles: true, cancelable: true, composed: true, button: 2, buttons: 0, clientX: x, clientY: y }),
  );
  return true;
}

// The web view's own menu never shows; text fields get our edit menu.
export function installContextMenuGuard(doc: Document = document): () => void {
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    const terminal = terminalMenuFor(e.target);
    // A terminal's menu gives the keyboard back to that terminal, also when another control
    // had it before the right click.
    if (terminal) useContextMenu.getState().show(e.clientX, e.clientY, terminal.items, terminal.input);
    else if (isEditable(e.target)) useContextMenu.getState().show(e.clientX, e.clientY, editItems(e.target));
  };
  // Taken before the terminal or the engine sees it: the engine would open its menu where
  // the pointer is, or not at all.
  const onKey = (e: KeyboardEvent) => {
    if (!isMenuKey(e) || useContextMenu.getState().open) return;
    if (!openFocusedItemMenu(doc)) return;
    e.preventDefault();
    e.stopPropagation();
  };
  doc.addEventListener("contextmenu", onMenu);
  doc.defaultView?.addEventListener("keydown", onKey, true);
  return () => {
    doc.removeEventListener("contextmenu", onMenu);
    doc.defaultView?.removeEventListener("keydown", onKey, true);
  };
}

export function ContextMenuHost() {
  const { open, x, y, items, hide } = useContextMenu();
  const el = useRef<HTMLDivElement | null>(null);

  useLayoutEffect(() => {
    const node = el.current;
    if (!open || !node) return;
    // Keep the menu inside the window.
    const w = node.offsetWidth;
    const h = node.offsetHeight;
    node.style.setProperty("left", `${Math.max(0, Math.min(x, window.innerWidth - w))}px`);
    node.style.setProperty("top", `${Math.max(0, Math.min(y, window.innerHeight - h))}px`);
  }, [open, x, y]);

  if (!open) return null;
  return (
    <div
      className="fixed inset-0 z-[1001]"
      data-context-menu
      onMouseDown={(e) => {
        // The cover is not focusable: without this the engine would leave the keyboard nowhere.
        e.preventDefault();
        hide("outside");
      }}
      onContextMenu={(e) => (e.preventDefault(), hide("outside"))}
    >
      <div ref={el} className="absolute" onMouseDown={(e) => e.stopPropagation()}>
        <MenuList items={items} label="Context menu" onClose={hide} />
      </div>
    </div>
  );
}
