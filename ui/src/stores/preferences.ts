import { create } from "zustand";
import { getPreferences, normalizePreferences, savePreferences, defaultPreferences, type Preferences } from "../api/preferences";
import { applyFontSize, applyTheme, clampFontSize } from "../theme";
import { useNotices } from "./notices";

interface PreferencesState {
  prefs: Preferences;
  loaded: boolean;
  error: string | null;
  load(): Promise<void>;
  // Merges the change, applies it and writes the whole object.
  update(change: Partial<Preferences>): Promise<void>;
  setTheme(theme: string): Promise<void>;
  setFontSize(px: number): Promise<void>;
}

export const usePreferences = create<PreferencesState>((set, get) => ({
  prefs: defaultPreferences(),
  loaded: false,
  error: null,
  async load() {
    try {
      const prefs = normalizePreferences(await getPreferences());
      set({ prefs, loaded: true, error: null });
    } catch (e) {
      // Keep the defaults in force so the interface still works, and say why: the
      // native side has moved a damaged file aside, or refuses to save over it.
      set({ loaded: true, error: String(e) });
      useNotices.getState().push(`Your preferences could not be read; the defaults are in force. ${String(e)}`);
    }
    const { prefs } = get();
    applyTheme(prefs.theme);
    applyFontSize(prefs.fontSize);
  },
  async update(change) {
    const prefs = { ...get().prefs, ...change } as Preferences;
    set({ prefs });
    applyTheme(prefs.theme);
    applyFontSize(prefs.fontSize);
    try {
      await savePreferences(prefs);
      set({ error: null });
    } catch (e) {
      set({ error: String(e) });
      throw e;
    }
  },
  setTheme(theme) {
    return get().update({ theme });
  },
  setFontSize(px) {
    return get().update({ fontSize: clampFontSize(px) });
  },
}));
