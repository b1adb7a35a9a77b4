import { useUi } from "../stores/ui";

export function ClosingSplash() {
  const closing = useUi((s) => s.closing);
  if (!closing) return null;
  return (
    <div
      role="status"
      aria-live="polite"
      data-testid="closing-splash"
      className="fixed inset-0 z-[1100] flex flex-col items-center justify-center gap-3 bg-bg-0"
    >
      <div className="h-6 w-6 animate-spin rounded-full border-2 border-border border-t-accent" />
      <div className="text-text-1">Closing Vorn…</div>
      <div className="text-text-3">Stopping terminals and saving your session</div>
    </div>
  );
}
