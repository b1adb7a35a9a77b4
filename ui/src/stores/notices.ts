import { create } from "zustand";

// Short messages about actions without a place of their own: what failed, and the outcome
// of an action asked for from a menu or the palette.
export type NoticeKind = "error" | "info";

interface NoticesState {
  messages: { id: number; text: string; kind: NoticeKind }[];
  push(text: string, kind?: NoticeKind): void;
  dismiss(id: number): void;
}

let next = 1;

export const useNotices = create<NoticesState>((set, get) => ({
  messages: [],
  push: (text, kind = "error") => set({ messages: [...get().messages, { id: next++, text, kind }].slice(-5) }),
  dismiss: (id) => set({ messages: get().messages.filter((m) => m.id !== id) }),
}));
