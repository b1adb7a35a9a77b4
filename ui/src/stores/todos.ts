import { create } from "zustand";
import { listen } from "../bridge";
import * as api from "../api/todos";
import * as gstack from "../api/gstack";
import type { InlineTodoItem, TodoDraft, TodoItem, TodosUpdated } from "../api/todos";
import type { GstackRecord } from "../api/gstack";

export interface Notice {
  kind: "ok" | "error";
  text: string;
}

export interface ReviewState {
  installed: boolean | null;
  slug: string | null;
  branch: string | null;
  reviews: GstackRecord[];
  timeline: GstackRecord[];
  loading: boolean;
  error: string | null;
}

export interface WorkspaceTodos {
  items: TodoItem[];
  loaded: boolean;
  loading: boolean;
  error: string | null;
  // Bumped by every change of `items`, so an answer that left before a newer list arrived
  // does not replace it.
  version: number;
  // "create" or the id of the entry being resolved or promoted.
  busy: string | null;
  notice: Notice | null;
  // Lines of TODOS.md that are no entry of the list; kept as the user wrote them.
  unmanaged: number;
  inline: { items: InlineTodoItem[]; loaded: boolean; loading: boolean; error: string | null };
  review: ReviewState;
}

export function emptyWorkspaceTodos(): WorkspaceTodos {
  return {
    items: [],
    loaded: false,
    loading: false,
    error: null,
    version: 0,
    busy: null,
    notice: null,
    unmanaged: 0,
    inline: { items: [], loaded: false, loading: false, error: null },
    review: { installed: null, slug: null, branch: null, reviews: [], timeline: [], loading: false, error: null },
  };
}

interface TodosStore {
  workspaces: Record<string, WorkspaceTodos>;
  load(workspace: string, force?: boolean): Promise<void>;
  create(workspace: string, draft: TodoDraft): Promise<TodoItem | null>;
  resolve(workspace: string, item: TodoItem): Promise<void>;
  promote(workspace: string, item: TodoItem): Promise<void>;
  loadInline(workspace: string, force?: boolean): Promise<void>;
  loadReview(workspace: string): Promise<void>;
  dismissNotice(workspace: string): void;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export const useTodos = create<TodosStore>((set, get) => {
  const ws = (w: string) => get().workspaces[w] ?? emptyWorkspaceTodos();
  const patch = (w: string, p: Partial<WorkspaceTodos> | ((cur: WorkspaceTodos) => Partial<WorkspaceTodos>)) =>
    set((s) => {
      const cur = s.workspaces[w] ?? emptyWorkspaceTodos();
      const next = typeof p === "function" ? p(cur) : p;
      return { workspaces: { ...s.workspaces, [w]: { ...cur, ...next } } };
    });
  const setItems = (w: string, items: TodoItem[]) => patch(w, (cur) => ({ items, loaded: true, error: null, version: cur.version + 1 }));

  return {
    workspaces: {},

    async load(w, force = false) {
      const startedAt = ws(w).version;
      patch(w, { loading: true });
      try {
        const listing = await api.listTodos(w, force);
        if (ws(w).version === startedAt) {
          setItems(w, listing.items);
          patch(w, { unmanaged: listing.unmanaged_lines });
        }
        patch(w, { loading: false });
      } catch (e) {
        patch(w, { loading: false, error: errorText(e) });
      }
    },

    async create(w, draft) {
      patch(w, { busy: "create", notice: null });
      try {
        const item = await api.createTodo(w, draft);
        patch(w, { busy: null, notice: { kind: "ok", text: `Added "${item.title}"` } });
        return item;
      } catch (e) {
        patch(w, { busy: null, notice: { kind: "error", text: errorText(e) } });
        return null;
      }
    },

    async resolve(w, item) {
      patch(w, { busy: item.id, notice: null });
      try {
        await api.resolveTodo(w, item.id, item.title);
        patch(w, { busy: null, notice: { kind: "ok", text: `Resolved "${item.title}"` } });
      } catch (e) {
        patch(w, { busy: null, notice: { kind: "error", text: errorText(e) } });
      }
    },

    async promote(w, item) {
      patch(w, { busy: item.id, notice: null });
      try {
        const r = await api.promoteTodoToIssue(w, item.id, item.title);
        patch(w, { busy: null, notice: { kind: "ok", text: `Created issue #${r.issue_number}: ${r.url}` } });
      } catch (e) {
        patch(w, { busy: null, notice: { kind: "error", text: errorText(e) } });
      }
    },

    async loadInline(w, force = false) {
      patch(w, (cur) => ({ inline: { ...cur.inline, loading: true } }));
      try {
        const items = await api.listInlineTodos(w, force);
        patch(w, { inline: { items, loaded: true, loading: false, error: null } });
      } catch (e) {
        patch(w, (cur) => ({ inline: { ...cur.inline, loading: false, error: errorText(e) } }));
      }
    },

    async loadReview(w) {
      patch(w, (cur) => ({ review: { ...cur.review, loading: true, error: null } }));
      try {
        const installed = await gstack.checkGstackInstalled();
        if (!installed) {
          patch(w, (cur) => ({ review: { ...cur.review, installed: false, loading: false } }));
          return;
        }
        const { slug, branch } = await gstack.resolveGstackSlug(w);
        const [reviews, timeline] = await Promise.all([gstack.readGstackReviews(slug, branch), gstack.readGstackTimeline(slug, branch)]);
        patch(w, {
          review: {
            installed: true,
            slug,
            branch,
            reviews: reviews.reviews,
            timeline: timeline.entries,
            loading: false,
            error: null,
          },
        });
      } catch (e) {
        patch(w, (cur) => ({ review: { ...cur.review, loading: false, error: errorText(e) } }));
      }
    },

    dismissNotice(w) {
      patch(w, { notice: null });
    },
  };
});

// Keeps lists current from "todos-updated"; returns the unsubscribe function.
export function startTodoEvents(): () => void {
  return listen<TodosUpdated>(api.TODOS_UPDATED, (p) => {
    if (!p || typeof p.workspace_path !== "string" || !Array.isArray(p.items)) return;
    useTodos.setState((s) => {
      const cur = s.workspaces[p.workspace_path] ?? emptyWorkspaceTodos();
      return {
        workspaces: {
          ...s.workspaces,
          [p.workspace_path]: {
            ...cur,
            items: p.items,
            unmanaged: typeof p.unmanaged_lines === "number" ? p.unmanaged_lines : cur.unmanaged,
            loaded: true,
            error: null,
            version: cur.version + 1,
          },
        },
      };
    });
  });
}

export const openTodos = (items: TodoItem[]) => items.filter((i) => i.status === "open");
export const doneTodos = (items: TodoItem[]) => items.filter((i) => i.status === "done");
