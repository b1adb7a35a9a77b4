import { create } from "zustand";

// Requests to show a file at a line. Whoever owns the file view subscribes and opens it;
// `seq` grows with every request, so asking twice for the same place is seen twice.
export interface OpenFileIntent {
  seq: number;
  workspacePath: string;
  path: string;
  line: number;
}

interface FileIntentsState {
  last: OpenFileIntent | null;
  openAt(workspacePath: string, path: string, line: number): void;
}

export const useFileIntents = create<FileIntentsState>((set, get) => ({
  last: null,
  openAt: (workspacePath, path, line) => set({ last: { seq: (get().last?.seq ?? 0) + 1, workspacePath, path, line } }),
}));
