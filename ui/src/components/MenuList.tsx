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

function enabledIndexes(items: MenuItem[]): number[] {
  return items.flatMap((it, i) => (it.disabled ? [] : [i]));
}

export function MenuList({ items, label, onClose, onSideways, className, menuRef }: Props) {
  const enabled = enabledIndexes(items);
  const [active, setActive] = useState<number>(enabled[0] ?? -1);
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const box = useRef<HTMLDivElement | null>(null);

  // In the commit itself: an effect left for after the paint ran before the next render
  // instead when a click chose the entry first (a busy machine), and took the keyboard back
  // from where the choice had just put it, into a menu about to go.
  useLayoutEffect(() => {
    // With every entry greyed the menu itself takes the keyboard, so Escape and the arrows
    // still reach it rather than whatever was typed into before.
    if (active >= 0) refs.current[active]?.focus();
    else box.current?.focus();
  }, [active]);

  function move(step: number) {
    if (enabled.length === 0) return;
    const pos = enabled.indexOf(active);
    const next = pos < 0 ? 0 : (pos + step + enabled.length) % enabled.length;
    setActive(enabled[next]);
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
        if (enabled.length) setActive(enabled[0]);
        break;
      case "End":
        if (enabled.length) setActive(enabled[enabled.length - 1]);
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
        const it = items[active];
        if (it && !it.disabled) {
          onClose("chosen");
          it.run();
        }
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
      className={
        "min-w-52 rounded-md border border-border bg-bg-1 py-1 text-text-1 shadow-lg outline-none " + (className ?? "")
      }
    >
      {items.map((it, i) => (
        <div key={it.id}>
          {it.separatorBefore && <div role="separator" className="my-1 h-px bg-border-subtle" />}
          <button
            type="button"
            role="menuitem"
            ref={(el) => {
              refs.current[i] = el;
            }}
            tabIndex={i === active ? 0 : -1}
            disabled={it.disabled}
            aria-disabled={it.disabled || undefined}
            onMouseEnter={() => !it.disabled && setActive(i)}
            onClick={() => {
              onClose("chosen");
              it.run();
            }}
            className={
              "flex w-full items-center justify-between gap-6 px-3 py-1 text-left outline-none " +
              (i === active ? "bg-bg-2 text-text-0 " : "") +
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
