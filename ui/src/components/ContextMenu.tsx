import { useLayoutEffect, useRef } from "react";
import { create } from "zustand";
import { MenuList, type MenuItem } from "./MenuList";
import { terminalMenuFor } from "../terminal/contextMenu";

interface ContextMenuState {
  open: boolean;
  x: number;
  y: number;
  items: MenuItem[];
  show(x: number, y: number, items: MenuItem[]): void;
  hide(): void;
}

export const useContextMenu = create<ContextMenuState>((set) => ({
  open: false,
  x: 0,
  y: 0,
  items: [],
  show: (x, y, items) => set({ open: true, x, y, items }),
  hide: () => set({ open: false, items: [] }),
}));

// For components: `onContextMenu={(e) => openContextMenu(e, items)}`.
export function openContextMenu(e: { clientX: number; clientY: number; preventDefault(): void; stopPropagation(): void }, items: MenuItem[]) {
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

// The web view's own menu never shows; text fields get our edit menu.
export function installContextMenuGuard(doc: Document = document): () => void {
  const onMenu = (e: MouseEvent) => {
    e.preventDefault();
    const terminal = terminalMenuFor(e.target);
    if (terminal) useContextMenu.getState().show(e.clientX, e.clientY, terminal);
    else if (isEditable(e.target)) useContextMenu.getState().show(e.clientX, e.clientY, editItems(e.target));
  };
  doc.addEventListener("contextmenu", onMenu);
  return () => doc.removeEventListener("contextmenu", onMenu);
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
    <div className="fixed inset-0 z-[1001]" onMouseDown={hide} onContextMenu={(e) => (e.preventDefault(), hide())}>
      <div ref={el} className="absolute" onMouseDown={(e) => e.stopPropagation()}>
        <MenuList items={items} label="Context menu" onClose={hide} />
      </div>
    </div>
  );
}
