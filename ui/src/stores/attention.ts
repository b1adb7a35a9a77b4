import { create } from "zustand";
import { flashWindow, setAttentionState } from "../api/app";

interface AttentionState {
  total: number;
  ready: number;
  // Ready agents the user has not looked at yet; drives the bell.
  unseen: number;
  report(total: number, ready: number, windowFocused: boolean): Promise<void>;
  acknowledge(): void;
}

export const useAttention = create<AttentionState>((set, get) => ({
  total: 0,
  ready: 0,
  unseen: 0,
  async report(total, ready, windowFocused) {
    const before = get();
    const newlyReady = Math.max(0, ready - before.ready);
    set({
      total,
      ready,
      unseen: windowFocused ? 0 : Math.min(ready, before.unseen + newlyReady),
    });
    if (total === before.total && ready === before.ready) return;
    try {
      await setAttentionState(total, ready);
      // Only signal when something new needs the user and they are elsewhere.
      if (newlyReady > 0 && !windowFocused) await flashWindow();
    } catch (e) {
      console.warn("attention update failed", e);
    }
  },
  acknowledge: () => set({ unseen: 0 }),
}));
