import { create } from "zustand";
import * as git from "../api/git";
import * as files from "../api/files";
import type { FileContent } from "../api/files";

// The tabs of the diff and file viewer. Every tab belongs to one owner (an agent id, or
// "workspace:" and a path), so each agent keeps its own tabs. A single click opens a
// preview tab, which the next single click replaces; a double click (or pinning) keeps it.

export type TabSource =
  | { type: "agent-diff"; agentId: string; path: string }
  | { type: "commit-diff"; workspacePath: string; hash: string; path: string }
  | { type: "workspace-branch-diff"; workspacePath: string; path: string; targetBranch: string | null }
  | { type: "agent-file"; agentId: string; path: string }
  | { type: "workspace-file"; workspacePath: string; path: string; line?: number };

export interface ViewerTab {
  id: string;
  owner: string;
  title: string;
  source: TabSource;
  pinned: boolean;
}

export type TabContent =
  { status: "loading" } | { status: "error"; error: string } | { status: "diff"; text: string } | { status: "file"; file: FileContent };

export interface ViewerTabsState {
  tabs: ViewerTab[];
  active: Record<string, string | null>;
  content: Record<string, TabContent>;
  open(owner: string, source: TabSource, opts?: { pin?: boolean }): string;
  pin(id: string): void;
  activate(id: string): void;
  close(id: string): void;
  reload(id: string): Promise<void>;
}

export const workspaceOwner = (workspacePath: string) => `workspace:${workspacePath}`;

export function tabId(owner: string, source: TabSource): string {
  return `${owner}\u0000${JSON.stringify(source)}`;
}

function titleOf(source: TabSource): string {
  const name = source.path.split("/").pop() || source.path;
  return source.type.endsWith("diff") ? `${name} (diff)` : name;
}

function fetchContent(source: TabSource): Promise<TabContent> {
  const asDiff = (p: Promise<string>) => p.then((text): TabContent => ({ status: "diff", text }));
  const asFile = (p: Promise<FileContent>) => p.then((file): TabContent => ({ status: "file", file }));
  switch (source.type) {
    case "agent-diff":
      return asDiff(git.getFileDiff(source.agentId, source.path));
    case "commit-diff":
      return asDiff(git.getCommitFileDiff(source.workspacePath, source.hash, source.path));
    case "workspace-branch-diff":
      return asDiff(git.getWorkspaceBranchFileDiff(source.workspacePath, source.path, source.targetBranch));
    case "agent-file":
      return asFile(files.readFile(source.agentId, source.path));
    case "workspace-file":
      return asFile(files.readWorkspaceFile(source.workspacePath, source.path));
  }
}

export const useViewerTabs = create<ViewerTabsState>((set, get) => ({
  tabs: [],
  active: {},
  content: {},
  open(owner, source, opts = {}) {
    const pin = opts.pin === true;
    const id = tabId(owner, source);
    const existing = get().tabs.find((t) => t.id === id);
    if (existing) {
      set((s) => ({
        tabs: pin ? s.tabs.map((t) => (t.id === id ? { ...t, pinned: true } : t)) : s.tabs,
        active: { ...s.active, [owner]: id },
      }));
      return id;
    }
    const tab: ViewerTab = { id, owner, title: titleOf(source), source, pinned: pin };
    set((s) => {
      const content = { ...s.content, [id]: { status: "loading" } as TabContent };
      const preview = pin ? undefined : s.tabs.find((t) => t.owner === owner && !t.pinned);
      let tabs: ViewerTab[];
      if (preview) {
        // The preview tab is reused in place.
        tabs = s.tabs.map((t) => (t.id === preview.id ? tab : t));
        delete content[preview.id];
      } else {
        tabs = [...s.tabs, tab];
      }
      return { tabs, content, active: { ...s.active, [owner]: id } };
    });
    void get().reload(id);
    return id;
  },
  pin(id) {
    set((s) => ({ tabs: s.tabs.map((t) => (t.id === id ? { ...t, pinned: true } : t)) }));
  },
  activate(id) {
    const tab = get().tabs.find((t) => t.id === id);
    if (tab) set((s) => ({ active: { ...s.active, [tab.owner]: id } }));
  },
  close(id) {
    set((s) => {
      const tab = s.tabs.find((t) => t.id === id);
      if (!tab) return s;
      const own = s.tabs.filter((t) => t.owner === tab.owner);
      const at = own.findIndex((t) => t.id === id);
      const tabs = s.tabs.filter((t) => t.id !== id);
      const content = { ...s.content };
      delete content[id];
      const active = { ...s.active };
      if (active[tab.owner] === id) {
        const neighbour = own[at + 1] ?? own[at - 1];
        active[tab.owner] = neighbour && neighbour.id !== id ? neighbour.id : null;
      }
      return { tabs, content, active };
    });
  },
  async reload(id) {
    const tab = get().tabs.find((t) => t.id === id);
    if (!tab) return;
    set((s) => ({ content: { ...s.content, [id]: { status: "loading" } } }));
    let next: TabContent;
    try {
      next = await fetchContent(tab.source);
    } catch (e) {
      next = { status: "error", error: String(e) };
    }
    // The tab may have been closed or replaced meanwhile.
    if (get().tabs.some((t) => t.id === id)) set((s) => ({ content: { ...s.content, [id]: next } }));
  },
}));

export function ownerTabs(tabs: ViewerTab[], owner: string): ViewerTab[] {
  return tabs.filter((t) => t.owner === owner);
}
