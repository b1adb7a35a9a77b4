import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { MenuList, type MenuItem } from "./MenuList";

export interface Menu {
  id: string;
  label: string;
  // A function is asked each time the menu opens, so the entries follow the selection.
  items: MenuItem[] | (() => MenuItem[]);
}

// The letter Alt+letter opens a menu with: its first letter not taken by an earlier menu.
export function mnemonics(menus: Pick<Menu, "label">[]): (number | null)[] {
  const taken = new Set<string>();
  return menus.map((m) => {
    const i = [...m.label].findIndex((ch) => /\p{L}/u.test(ch) && !taken.has(ch.toLowerCase()));
    if (i < 0) return null;
    taken.add(m.label[i].toLowerCase());
    return i;
  });
}

function Label({ text, at }: { text: string; at: number | null }) {
  if (at === null) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <u className="underline-offset-2">{text[at]}</u>
      {text.slice(at + 1)}
    </>
  );
}

// While a modal dialog is open, the bar behind it stays out of reach.
function dialogOpen(): boolean {
  return document.querySelector('[role="dialog"][aria-modal="true"]') !== null;
}

// The letter a key press stands for, by physical key, so the keyboard layout's Alt level
// does not change it.
function pressedLetter(e: globalThis.KeyboardEvent): string | null {
  if (e.code?.startsWith("Key")) return e.code.slice(3).toLowerCase();
  return e.key.length === 1 ? e.key.toLowerCase() : null;
}

// A menu bar: click or Enter opens a menu, Left/Right and hovering switch between open
// menus. From anywhere, F10 or Alt pressed alone moves the keyboard to the bar and
// Alt+letter opens the menu whose letter is underlined; Escape steps back, to the bar and
// then to where the user was, and choosing an entry gives the keyboard back there first.
export function MenuBar({ menus }: { menus: Menu[] }) {
  const [open, setOpen] = useState<number | null>(null);
  const [focused, setFocused] = useState(0);
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const bar = useRef<HTMLDivElement | null>(null);
  // Where the keyboard was before it came to the bar.
  const returnTo = useRef<HTMLElement | null>(null);
  // A menu opened straight from elsewhere (Alt+letter): Escape goes back there at once.
  const direct = useRef(false);
  const letters = mnemonics(menus);
  const state = useRef({ open, menus, letters });
  state.current = { open, menus, letters };

  useEffect(() => {
    if (open === null) return;
    const onDown = (e: MouseEvent) => {
      if (!bar.current?.contains(e.target as Node)) setOpen(null);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  function remember() {
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body && !bar.current?.contains(active)) returnTo.current = active;
  }

  function giveBack() {
    setOpen(null);
    direct.current = false;
    const back = returnTo.current;
    returnTo.current = null;
    if (back && back.isConnected) back.focus();
    else if (bar.current?.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
  }

  function focusButton(i: number) {
    setFocused(i);
    buttons.current[i]?.focus();
  }

  useEffect(() => {
    // Alt pressed and let go with nothing else in between.
    let altAlone = false;
    const inBar = () => !!bar.current?.contains(document.activeElement) || state.current.open !== null;
    const enterOrLeave = () => {
      if (inBar()) giveBack();
      else {
        remember();
        direct.current = false;
        setOpen(null);
        focusButton(0);
      }
    };
    const onKeyDown = (e: globalThis.KeyboardEvent) => {
      altAlone = e.key === "Alt" && !e.ctrlKey && !e.metaKey && !e.shiftKey;
      if (altAlone || dialogOpen()) return;
      const plain = !e.ctrlKey && !e.metaKey && !e.altKey;
      if (e.key === "F10" && plain && !e.shiftKey) {
        enterOrLeave();
      } else if (e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey) {
        const letter = pressedLetter(e);
        const { menus: all, letters: marks } = state.current;
        const i = letter ? all.findIndex((m, k) => marks[k] !== null && m.label[marks[k]!].toLowerCase() === letter) : -1;
        if (i < 0) return;
        if (!inBar()) {
          remember();
          direct.current = true;
        }
        setFocused(i);
        setOpen(i);
      } else return;
      // Neither the terminal nor the engine sees it.
      e.preventDefault();
      e.stopPropagation();
    };
    const onKeyUp = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Alt" || !altAlone) return;
      altAlone = false;
      if (dialogOpen()) return;
      e.preventDefault();
      enterOrLeave();
    };
    const disarm = () => {
      altAlone = false;
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("mousedown", disarm, true);
    window.addEventListener("blur", disarm);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("mousedown", disarm, true);
      window.removeEventListener("blur", disarm);
    };
    // Reads the latest menus through `state`; listeners are installed once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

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
        direct.current = false;
        setOpen(i);
        break;
      case "Escape":
        giveBack();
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
            aria-label={m.label}
            aria-haspopup="menu"
            aria-expanded={open === i}
            aria-keyshortcuts={letters[i] !== null ? `Alt+${m.label[letters[i]!].toUpperCase()}` : undefined}
            tabIndex={i === focused ? 0 : -1}
            onMouseDown={(e) => {
              if (e.button === 0) remember();
            }}
            onClick={() => {
              direct.current = false;
              setOpen(open === i ? null : i);
            }}
            onMouseEnter={() => {
              if (open !== null && open !== i) {
                setFocused(i);
                setOpen(i);
              }
            }}
            onKeyDown={(e) => onBarKey(e, i)}
            className={
              // The keyboard's place shows however it came here (F10, Alt, Escape from a menu).
              "h-full px-2.5 text-text-1 outline-none hover:bg-bg-2 focus:bg-bg-2 focus:ring-2 focus:ring-inset focus:ring-accent " +
              (open === i ? "bg-bg-2 text-text-0" : "")
            }
          >
            <Label text={m.label} at={letters[i]} />
          </button>
          {open === i && (
            <MenuList
              key={m.id}
              label={m.label}
              items={typeof m.items === "function" ? m.items() : m.items}
              className="absolute left-0 top-full z-[1000]"
              onSideways={sideways}
              onClose={(reason) => {
                if (reason === "chosen" || direct.current) giveBack();
                else {
                  setOpen(null);
                  focusButton(i);
                }
              }}
            />
          )}
        </div>
      ))}
    </div>
  );
}
