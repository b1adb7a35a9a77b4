import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { MenuList, type MenuItem } from "./MenuList";

export interface Menu {
  id: string;
  label: string;
  // A function is asked each time the menu opens, so the entries follow the selection.
  items: MenuItem[] | (() => MenuItem[]);
}

// A menu bar: click or Enter opens a menu, Left/Right and hovering switch
// between open menus, Escape closes and returns focus to the bar.
export function MenuBar({ menus }: { menus: Menu[] }) {
  const [open, setOpen] = useState<number | null>(null);
  const [focused, setFocused] = useState(0);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const bar = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    if (open === null) return;
    const onDown = (e: MouseEvent) => {
      if (!bar.current?.contains(e.target as Node)) setOpen(null);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  function focusButton(i: number) {
    setFocused(i);
    buttons.current[i]?.focus();
  }

  function sideways(dir: -1 | 1) {
    const next = ((open ?? focused) + dir + menus.length) % menus.length;
    setFocused(next);
    setOpen(next);
  }

  function onBarKey(e: KeyboardEvent, i: number) {
    const n = menus.length;
    switch (e.key) {
      case "ArrowRight":
        focusButton((i + 1) % n);
        break;
      case "ArrowLeft":
        focusButton((i - 1 + n) % n);
        break;
      case "Home":
        focusButton(0);
        break;
      case "End":
        focusButton(n - 1);
        break;
      case "ArrowDown":
      case "Enter":
      case " ":
        setOpen(i);
        break;
      case "Escape":
        setOpen(null);
        break;
      default:
        return;
    }
    e.preventDefault();
  }

  return (
    <div ref={bar} role="menubar" aria-label="Main menu" className="relative flex h-full items-center">
      {menus.map((m, i) => (
        <div key={m.id} className="relative h-full">
          <button
            type="button"
            ref={(el) => {
              buttons.current[i] = el;
            }}
            role="menuitem"
            aria-haspopup="menu"
            aria-expanded={open === i}
            tabIndex={i === focused ? 0 : -1}
            onClick={() => setOpen(open === i ? null : i)}
            onMouseEnter={() => {
              if (open !== null && open !== i) {
                setFocused(i);
                setOpen(i);
              }
            }}
            onKeyDown={(e) => onBarKey(e, i)}
            className={
              "h-full px-2.5 text-text-1 hover:bg-bg-2 " + (open === i ? "bg-bg-2 text-text-0" : "")
            }
          >
            {m.label}
          </button>
          {open === i && (
            <MenuList
              key={m.id}
              label={m.label}
              items={typeof m.items === "function" ? m.items() : m.items}
              className="absolute left-0 top-full z-[1000]"
              onSideways={sideways}
              onClose={(reason) => {
                setOpen(null);
                if (reason === "escape") focusButton(i);
              }}
            />
          )}
        </div>
      ))}
    </div>
  );
}
