import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

export interface MenuItem {
  id: string;
  label: string;
  shortcut?: string;
  disabled?: boolean;
  separatorBefore?: boolean;
  run(): void;
}

interface Props {
  items: MenuItem[];
  label: string;
  onClose(reason: "escape" | "chosen"): void;
  // Left/Right move to a neighbouring menu in the menu bar.
  onSideways?(dir: -1 | 1): void;
  className?: string;
  menuRef?: (el: HTMLDivElement | null) => void;
}

function enabledIds(items: MenuItem[]): string[] {
  return items.flatMap((it) => (it.disabled ? [] : [it.id]));
}

export function MenuList({ items, label, onClose, onSideways, className, menuRef }: Props) {
  // The entry in force by its id: the entries are asked anew as the menu shows again, and a
  // position could then name another entry than the one shown as active.
  const enabled = enabledIds(items);
  const [wanted, setWanted] = useState<string | null>(enabled[0] ?? null);
  const active = wanted !== null && enabled.includes(wanted) ? wanted : (enabled[0] ?? null);
  const refs = useRef(new Map<string, HTMLButtonElement>());
  const box = useRef<HTMLDivElement | null>(null);

  // In the commit itself: an effect left for after the paint ran before the next render
  // instead when a click chose the entry first (a busy machine), and took the keyboard back
  // from where the choice had just put it, into a menu about to go.
  useLayoutEffect(() => {
    // With every entry greyed the menu itself takes the keyboard, so Escape and the arrows
    // still reach it rather than whatever was typed into before.
    const el = active !== null ? refs.current.get(active) : undefined;
    if (el) el.focus();
    else box.current?.focus();
  }, [active]);

  function move(step: number) {
    if (enabled.length === 0) return;
    const pos = active === null ? -1 : enabled.indexOf(active);
    const next = pos < 0 ? 0 : (pos + step + enabled.length) % enabled.length;
    setWanted(enabled[next]);
  }

  function choose(it: MenuItem) {
    // A greyed entry does nothing, and never stands for another.
    if (it.disabled) return;
    onClose("chosen");
    it.run();
  }

  function onKeyDown(e: KeyboardEvent) {
    switch (e.key) {
      case "ArrowDown":
        move(1);
        break;
      case "ArrowUp":
        move(-1);
        break;
      case "Home":
        if (enabled.length) setWanted(enabled[0]);
        break;
      case "End":
        if (enabled.length) setWanted(enabled[enabled.length - 1]);
        break;
      case "Escape":
        onClose("escape");
        break;
      case "ArrowLeft":
        if (!onSideways) return;
        onSideways(-1);
        break;
      case "ArrowRight":
        if (!onSideways) return;
        onSideways(1);
        break;
      case "Enter":
      case " ": {
        // The entry that has the keyboard (and shows it) is the one run.
        const it = items.find((x) => x.id === active && refs.current.get(x.id) === document.activeElement);
        if (it) choose(it);
        break;
      }
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  }

  return (
    <div
      role="menu"
      aria-label={label}
      ref={(el) => {
        box.current = el;
        menuRef?.(el);
      }}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      className={"min-w-52 rounded-md border border-border bg-bg-1 py-1 text-text-1 shadow-lg outline-none " + (className ?? "")}
    >
      {items.map((it) => (
        <div key={it.id}>
          {it.separatorBefore && <div role="separator" className="my-1 h-px bg-border-subtle" />}
          <button
            type="button"
            role="menuitem"
            ref={(el) => {
              if (el) refs.current.set(it.id, el);
              else refs.current.delete(it.id);
            }}
            tabIndex={it.id === active ? 0 : -1}
            disabled={it.disabled}
            aria-disabled={it.disabled || undefined}
            onMouseEnter={() => !it.disabled && setWanted(it.id)}
            onClick={() => choose(it)}
            className={
              "flex w-full items-center justify-between gap-6 px-3 py-1 text-left outline-none focus-visible:ring-1 focus-visible:ring-inset focus-visible:ring-accent " +
              (it.id === active ? "bg-bg-2 text-text-0 " : "") +
              (it.disabled ? "text-text-3" : "")
            }
          >
            <span>{it.label}</span>
            {it.shortcut && <span className="text-text-3">{it.shortcut}</span>}
          </button>
        </div>
      ))}
    </div>
  );
}
