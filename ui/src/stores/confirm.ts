import { create } from "zustand";

// One question at a time before an action that cannot be taken back. The caller awaits the
// answer; closing the dialog counts as "no".
export interface Question {
  title: string;
  // What the action would lose, one line each.
  lines: string[];
  confirmLabel: string;
}

interface ConfirmState {
  question: Question | null;
  resolve: ((yes: boolean) => void) | null;
  ask(q: Question): Promise<boolean>;
  answer(yes: boolean): void;
}

export const useConfirm = create<ConfirmState>((set, get) => ({
  question: null,
  resolve: null,
  ask(q) {
    // A question still open is answered "no" before the next one is asked.
    get().resolve?.(false);
    return new Promise<boolean>((resolve) => set({ question: q, resolve }));
  },
  answer(yes) {
    const r = get().resolve;
    set({ question: null, resolve: null });
    r?.(yes);
  },
}));

export const askConfirm = (q: Question) => useConfirm.getState().ask(q);
