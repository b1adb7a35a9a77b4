import { useEffect } from "react";

// A hook that keeps `start`'s listeners running while at least one component using it is
// mounted, started once however many use it.
export function sharedEvents(start: () => () => void): () => void {
  let users = 0;
  let stop: (() => void) | null = null;
  return function useSharedEvents(): void {
    useEffect(() => {
      if (users++ === 0) stop = start();
      return () => {
        if (--users === 0) {
          stop?.();
          stop = null;
        }
      };
    }, []);
  };
}
