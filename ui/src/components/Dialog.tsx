import { useEffect, useRef, type ReactNode } from "react";

export function Dialog({ title, onClose, children, wide }: { title: string; onClose(): void; children: ReactNode; wide?: boolean }) {
  const box = useRef<HTMLDivElement | null>(null);
  // Taken while rendering, before a field inside takes focus, so closing gives focus back to
  // where it was.
  const opener = useRef(document.activeElement as HTMLElement | null);
  useEffect(() => {
    const prev = opener.current;
    // A field or button that took focus itself keeps it; otherwise the dialog takes the keys.
    if (!box.current?.contains(document.activeElement)) box.current?.focus();
    return () => prev?.focus?.();
  }, []);
  // When the focused control goes away (a section replaced after its action), focus would
  // fall to the page, where Escape and Tab no longer reach the dialog.
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body) box.current?.focus();
  });
  return (
    <div className="fixed inset-0 z-50 flex items-start justify-center bg-black/40 pt-[10vh]" onMouseDown={onClose}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onMouseDown={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          }
        }}
        className={"max-h-[80vh] overflow-auto rounded-lg border border-border bg-bg-1 shadow-2xl " + (wide ? "w-[640px]" : "w-[520px]")}
      >
        <div className="flex items-center justify-between border-b border-border-subtle px-4 py-2">
          <h2 className="font-display text-sm font-semibold text-text-0">{title}</h2>
          <button type="button" aria-label="Close dialog" className="rounded-sm px-2 text-text-2 hover:bg-bg-2" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="p-4">{children}</div>
      </div>
    </div>
  );
}
