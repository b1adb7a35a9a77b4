import { useEffect, useRef, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";

// Controls the keyboard can reach, in the order Tab visits them.
const FOCUSABLE = 'a[href], button, input, select, textarea, [contenteditable="true"], [tabindex]';

function reachable(box: HTMLElement): HTMLElement[] {
  return Array.from(box.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && !el.closest("[hidden], [inert]"),
  );
}

// Where the focus goes when a dialog opens: the first field to type in, else its first action.
function firstStop(box: HTMLElement): HTMLElement | null {
  const stops = reachable(box);
  return stops.find((el) => el.matches("input, textarea, select, [contenteditable]")) ?? stops[0] ?? null;
}

// The dialog drawn last is the one in front; only it keeps the focus.
function isFront(box: HTMLElement): boolean {
  const all = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
  return all[all.length - 1] === box;
}

// A modal dialog. It is drawn on the page's own top layer, above the panels and their
// dividers wherever it is rendered from, so nothing behind it is drawn over it or takes
// its clicks; the keyboard stays inside it until it closes.
export function Dialog({ title, onClose, children, wide }: { title: string; onClose(): void; children: ReactNode; wide?: boolean }) {
  const box = useRef<HTMLDivElement | null>(null);
  // Taken while rendering, before a field inside takes focus, so closing gives focus back to
  // where it was.
  const opener = useRef(document.activeElement as HTMLElement | null);
  useEffect(() => {
    const prev = opener.current;
    const el = box.current;
    // A field or button that took focus itself keeps it; otherwise the first field does.
    if (el && !el.contains(document.activeElement)) (firstStop(el) ?? el).focus();
    return () => prev?.focus?.();
  }, []);
  // When the focused control goes away (a section replaced after its action), focus would
  // fall to the page, where Escape and Tab no longer reach the dialog.
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body) box.current?.focus();
  });
  // Focus taken by something behind the dialog (a terminal whose code just arrived, a
  // click that reached the page) comes back to the control that had it, with what was typed.
  const lastInside = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const el = box.current;
      if (!el || !(e.target instanceof Node)) return;
      if (el.contains(e.target)) {
        lastInside.current = e.target as HTMLElement;
        return;
      }
      if (!isFront(el) || (e.target instanceof Element && e.target.closest('[role="dialog"], [role="menu"]'))) return;
      const back = lastInside.current;
      (back && el.contains(back) ? back : el).focus();
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, []);

  // Once the user has typed or chosen something in it, a click beside the dialog no longer
  // closes it: that would throw the input away. Escape, × or its own buttons still do.
  const edited = useRef(false);
  const onBackdrop = (e: MouseEvent) => {
    if (!edited.current) {
      onClose();
      return;
    }
    // The field being typed in keeps the keyboard and its caret.
    e.preventDefault();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      onClose();
      return;
    }
    const el = box.current;
    if (e.key !== "Tab" || !el) return;
    const stops = reachable(el);
    if (stops.length === 0) {
      e.preventDefault();
      return;
    }
    const at = stops.indexOf(document.activeElement as HTMLElement);
    // From the last control Tab goes round to the first, and Shift+Tab the other way.
    if (e.shiftKey && at <= 0) {
      e.preventDefault();
      stops[stops.length - 1].focus();
    } else if (!e.shiftKey && (at === -1 || at === stops.length - 1)) {
      e.preventDefault();
      stops[0].focus();
    }
  };

  return createPortal(
    <div className="fixed inset-0 z-[1000] flex items-start justify-center bg-black/40 pt-[10vh]" onMouseDown={onBackdrop}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onMouseDown={(e) => e.stopPropagation()}
        onInput={() => void (edited.current = true)}
        onKeyDown={onKeyDown}
        className={"max-h-[80vh] overflow-auto rounded-lg border border-border bg-bg-1 shadow-2xl " + (wide ? "w-[640px]" : "w-[520px]")}
      >
        <div className="flex items-center justify-between border-b border-border-subtle px-4 py-2">
          <h2 className="font-display text-sm font-semibold text-text-0">{title}</h2>
          {/* Out of the Tab order and never focused on opening: Escape closes from the
              keyboard, and a Space meant for the dialog must not close it. */}
          <button
            type="button"
            tabIndex={-1}
            aria-label="Close dialog"
            className="rounded-sm px-2 text-text-2 hover:bg-bg-2"
            onMouseDown={(e) => e.preventDefault()}
            onClick={onClose}
          >
            ×
          </button>
        </div>
        <div className="p-4">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
