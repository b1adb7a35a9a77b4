import { create } from "zustand";

// Short messages about actions that failed without a place of their own.
interface NoticesState {
  messages: { id: number; text: string }[];
  push(text: string): void;
  dismiss(id: number): void;
}

let next = 1;

export const useNotices = create<NoticesState>((set, get) => ({
  messages: [],
  push: (text) => set({ messages: [...get().messages, { id: next++, text }].slice(-5) }),
  dismiss: (id) => set({ messages: get().messages.filter((m) => m.id !== id) }),
}));
