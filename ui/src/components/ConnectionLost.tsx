import { useEffect, useRef, useState } from "react";
import { watchConnection } from "../bridge";

// Over the whole interface while the program cannot be reached (it quit, or the page lost
// its socket), so nothing shown looks alive or takes clicks. When the connection is back
// the page loads afresh: the program may have restarted and everything shown is stale.
export function ConnectionLost({ reload = () => window.location.reload() }: { reload?: () => void }) {
  const [lost, setLost] = useState(false);
  // Kept across renders: the lost state re-renders this, and a watcher made anew then would
  // no longer know that the connection had been lost when it comes back.
  const wasLost = useRef(false);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  useEffect(
    () =>
      watchConnection((open) => {
        if (!open) {
          wasLost.current = true;
          setLost(true);
        } else if (wasLost.current) {
          reloadRef.current();
        }
      }),
    [],
  );
  if (!lost) return null;
  return (
    <div className="fixed inset-0 z-[1100] flex items-center justify-center bg-black/60" data-testid="connection-lost">
      <div role="alert" className="max-w-md rounded-lg border border-border bg-bg-1 px-5 py-4 text-text-1 shadow-2xl">
        <h2 className="font-display text-sm font-semibold text-status-error">Connection to Vorn lost</h2>
        <p className="mt-1">The program has quit or cannot be reached. Nothing here is up to date until it is back.</p>
        <p className="mt-1 text-text-3">Reconnecting…</p>
      </div>
    </div>
  );
}
