import { useRef, type KeyboardEvent, type PointerEvent } from "react";
import { create } from "zustand";

export const SIDEBAR_MIN = 160;
export const SIDEBAR_MAX = 480;
const SIDEBAR_DEFAULT = 224;
const KEY = "vorn.sidebarWidth";

const clamp = (w: number) => Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, w)));

function stored(): number {
  try {
    const n = Number(localStorage.getItem(KEY));
    return Number.isFinite(n) && n > 0 ? clamp(n) : SIDEBAR_DEFAULT;
  } catch {
    return SIDEBAR_DEFAULT;
  }
}

// The sidebar's width, kept for the next start on this machine.
export const useSidebarWidth = create<{ width: number; set(w: number): void }>((set) => ({
  width: stored(),
  set(w) {
    const width = clamp(w);
    set({ width });
    try {
      localStorage.setItem(KEY, String(width));
    } catch {
      // Only the next start forgets it.
    }
  },
}));

// The sidebar's right edge: drag it, or focus it and use the arrow keys.
export function SidebarResizer() {
  const width = useSidebarWidth((s) => s.width);
  const start = useRef<{ x: number; width: number } | null>(null);
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    start.current = { x: e.clientX, width: useSidebarWidth.getState().width };
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (start.current) useSidebarWidth.getState().set(start.current.width + e.clientX - start.current.x);
  };
  const end = () => {
    start.current = null;
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 64 : 16;
    if (e.key === "ArrowLeft") useSidebarWidth.getState().set(width - step);
    else if (e.key === "ArrowRight") useSidebarWidth.getState().set(width + step);
    else return;
    e.preventDefault();
  };
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize sidebar"
      aria-valuenow={width}
      aria-valuemin={SIDEBAR_MIN}
      aria-valuemax={SIDEBAR_MAX}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={end}
      onPointerCancel={end}
      onKeyDown={onKeyDown}
      className="w-1 shrink-0 cursor-col-resize bg-transparent hover:bg-accent-dim focus-visible:bg-accent-dim focus-visible:outline-none"
    />
  );
}
