import { create } from "zustand";

export interface UiState {
  paletteOpen: boolean;
  paletteQuery: string;
  settingsOpen: boolean;
  releaseNotesOpen: boolean;
  closing: boolean;
  openPalette(query?: string): void;
  closePalette(): void;
  togglePalette(): void;
  openSettings(): void;
  closeSettings(): void;
  setReleaseNotesOpen(open: boolean): void;
  setClosing(closing: boolean): void;
}

export const useUi = create<UiState>((set, get) => ({
  paletteOpen: false,
  paletteQuery: "",
  settingsOpen: false,
  releaseNotesOpen: false,
  closing: false,
  openPalette: (query = "") => set({ paletteOpen: true, paletteQuery: query }),
  closePalette: () => set({ paletteOpen: false, paletteQuery: "" }),
  togglePalette: () => (get().paletteOpen ? get().closePalette() : get().openPalette()),
  openSettings: () => set({ settingsOpen: true, paletteOpen: false }),
  closeSettings: () => set({ settingsOpen: false }),
  setReleaseNotesOpen: (open) => set({ releaseNotesOpen: open }),
  setClosing: (closing) => set({ closing }),
}));
