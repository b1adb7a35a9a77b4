import { create } from "zustand";
import { useNotices } from "./notices";
import { getLayouts, normalizeLayouts, saveLayouts, type CurrentView, type Layouts } from "../api/preferences";

// What the docking container exposes to the store; kept narrow so the store
// does not depend on the docking library.
export interface LayoutHost {
  serialize(): unknown;
  restore(state: unknown): void;
  focusGroup(index: number): void;
  // Shows a panel, added beside the last panel of its type when it is not open yet.
  openPanel?(panel: { id: string; component: string; title: string; params?: Record<string, unknown> }): void;
  // Closes the panels `gone` picks.
  closePanels?(gone: (panel: { component: string; params: Record<string, unknown> }) => boolean): void;
  // Calls `fn` whenever panels open, close, move or resize; returns the unsubscribe.
  onChange?(fn: () => void): () => void;
}

interface LayoutState {
  layouts: Layouts;
  loaded: boolean;
  zen: boolean;
  host: LayoutHost | null;
  error: string | null;
  // The file could not be read: it is not written over with the view of this run.
  unreadable: boolean;
  load(): Promise<void>;
  keepCurrent(view: CurrentView): Promise<void>;
  attach(host: LayoutHost | null): void;
  savePreset(name: string): Promise<void>;
  loadPreset(name: string): Promise<boolean>;
  deletePreset(name: string): Promise<void>;
  toggleZen(): void;
}

export const useLayout = create<LayoutState>((set, get) => ({
  layouts: { presets: {}, activePreset: "default" },
  loaded: false,
  zen: false,
  host: null,
  error: null,
  unreadable: false,
  async load() {
    try {
      set({ layouts: normalizeLayouts(await getLayouts()), loaded: true, error: null, unreadable: false });
    } catch (e) {
      set({ loaded: true, error: String(e), unreadable: true });
      useNotices.getState().push(`The saved layouts could not be read. ${String(e)}`);
    }
  },
  attach(host) {
    set({ host });
  },
  async savePreset(name) {
    const trimmed = name.trim();
    if (!trimmed) throw "A preset needs a name";
    const host = get().host;
    if (!host) throw "The layout is not ready yet";
    const layouts: Layouts = {
      ...get().layouts,
      presets: { ...get().layouts.presets, [trimmed]: host.serialize() },
      activePreset: trimmed,
    };
    await persist(layouts);
  },
  async loadPreset(name) {
    const state = get().layouts.presets[name];
    const host = get().host;
    if (state === undefined || !host) return false;
    host.restore(state);
    await persist({ ...get().layouts, activePreset: name });
    return true;
  },
  async deletePreset(name) {
    const presets = { ...get().layouts.presets };
    delete presets[name];
    const activePreset = get().layouts.activePreset === name ? "default" : get().layouts.activePreset;
    await persist({ ...get().layouts, presets, activePreset });
  },
  async keepCurrent(view) {
    if (get().unreadable) return;
    await persist({ ...get().layouts, current: view });
  },
  toggleZen: () => set({ zen: !get().zen }),
}));

let writes: Promise<unknown> = Promise.resolve();

// The file is written whole: writes go one after another, so an older content never lands last.
function persist(layouts: Layouts): Promise<void> {
  useLayout.setState({ layouts });
  const write = writes.then(async () => {
    try {
      await saveLayouts(useLayout.getState().layouts);
      useLayout.setState({ error: null });
    } catch (e) {
      useLayout.setState({ error: String(e) });
      throw e;
    }
  });
  writes = write.catch(() => {});
  return write;
}
