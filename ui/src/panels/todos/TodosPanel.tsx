import { useEffect, useState, type FormEvent } from "react";
import type { PanelProps } from "../registry";
import { openContextMenu } from "../../components/ContextMenu";
import { usePreferences } from "../../stores/preferences";
import { useFileIntents } from "../../stores/fileIntents";
import { doneTodos, emptyWorkspaceTodos, openTodos, startTodoEvents, useTodos } from "../../stores/todos";
import { sharedEvents } from "../../stores/sharedEvents";
import { TODO_PRIORITIES, type InlineTodoItem, type TodoItem, type TodoPriority } from "../../api/todos";
import type { GstackRecord } from "../../api/gstack";

// The panel follows the workspace it was opened for, else the default workspace.
function useWorkspacePath(params?: Record<string, unknown>): string {
  const fallback = usePreferences((s) => s.prefs.agentDefaults.workspace);
  const p = params?.workspacePath;
  return typeof p === "string" && p ? p : fallback;
}

const useTodoEvents = sharedEvents(startTodoEvents);

export function TodosPanel({ params }: PanelProps) {
  const workspace = useWorkspacePath(params);
  useTodoEvents();
  const state = useTodos((s) => s.workspaces[workspace]) ?? emptyWorkspaceTodos();
  const { load, loadInline, loadReview } = useTodos.getState();

  useEffect(() => {
    if (!workspace) return;
    void load(workspace);
    void loadInline(workspace);
    void loadReview(workspace);
  }, [workspace, load, loadInline, loadReview]);

  if (!workspace) {
    return <div className="p-3 text-sm text-[var(--text-2)]">Open a workspace to see its TODOs.</div>;
  }
  return (
    <div className="flex h-full flex-col gap-3 overflow-auto p-3 text-sm" data-testid="todos-panel">
      <AddTodoForm workspace={workspace} busy={state.busy === "create"} />
      {state.notice && (
        <div
          role={state.notice.kind === "error" ? "alert" : "status"}
          className={state.notice.kind === "error" ? "text-[var(--error)]" : "text-[var(--text-2)]"}
        >
          {state.notice.text}
        </div>
      )}
      {state.error && (
        <div role="alert" className="text-[var(--error)]">
          {state.error}
        </div>
      )}
      {state.unmanaged > 0 && (
        <div data-testid="todos-unmanaged" className="text-[var(--text-2)]">
          TODOS.md has {state.unmanaged} {state.unmanaged === 1 ? "line" : "lines"} this list does not manage (only "### " entries under "##
          Open" and "## Done" are listed); they are kept as written.
        </div>
      )}
      <TodoSection title="Open" workspace={workspace} items={openTodos(state.items)} busy={state.busy} />
      <TodoSection title="Done" workspace={workspace} items={doneTodos(state.items)} busy={state.busy} />
      <InlineSection workspace={workspace} />
      <ReviewSection workspace={workspace} />
    </div>
  );
}

function AddTodoForm({ workspace, busy }: { workspace: string; busy: boolean }) {
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [priority, setPriority] = useState<TodoPriority>("Unspecified");
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!title.trim()) return;
    const made = await useTodos.getState().create(workspace, { title, body, priority });
    if (made) {
      setTitle("");
      setBody("");
      setPriority("Unspecified");
    }
  };
  return (
    <form onSubmit={submit} className="flex flex-col gap-1" aria-label="Add TODO">
      <div className="flex gap-1">
        <input
          aria-label="TODO title"
          className="min-w-0 flex-1 rounded border border-[var(--border-color)] bg-transparent px-2 py-1"
          placeholder="New TODO"
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
        <select
          aria-label="Priority"
          className="rounded border border-[var(--border-color)] bg-transparent px-1"
          value={priority}
          onChange={(e) => setPriority(e.target.value as TodoPriority)}
        >
          {TODO_PRIORITIES.map((p) => (
            <option key={p} value={p}>
              {p === "Unspecified" ? "No priority" : p}
            </option>
          ))}
        </select>
        <button type="submit" disabled={busy || !title.trim()} className="rounded border border-[var(--border-color)] px-2">
          Add
        </button>
      </div>
      <textarea
        aria-label="TODO details"
        className="rounded border border-[var(--border-color)] bg-transparent px-2 py-1"
        placeholder="Details (optional)"
        rows={2}
        value={body}
        onChange={(e) => setBody(e.target.value)}
      />
    </form>
  );
}

function TodoSection({ title, workspace, items, busy }: { title: string; workspace: string; items: TodoItem[]; busy: string | null }) {
  return (
    <section aria-label={`${title} TODOs`}>
      <h3 className="mb-1 font-semibold">
        {title} <span className="text-[var(--text-2)]">({items.length})</span>
      </h3>
      <ul className="flex flex-col gap-1">
        {items.map((item) => (
          <TodoRow key={`${item.id}:${item.status}:${item.title}`} workspace={workspace} item={item} busy={busy === item.id} />
        ))}
      </ul>
    </section>
  );
}

function TodoRow({ workspace, item, busy }: { workspace: string; item: TodoItem; busy: boolean }) {
  const store = useTodos.getState();
  const open = item.status === "open";
  const menu = [
    { id: "resolve", label: "Resolve", disabled: !open || busy, run: () => void store.resolve(workspace, item) },
    {
      id: "promote",
      label: item.promoted_to_issue ? `Promoted to #${item.promoted_to_issue}` : "Promote to issue (GitHub, GitLab or Gitea)",
      disabled: busy || item.promoted_to_issue !== null,
      run: () => void store.promote(workspace, item),
    },
    { id: "copy", label: "Copy title", separatorBefore: true, run: () => void navigator.clipboard?.writeText(item.title) },
  ];
  return (
    <li
      className="flex items-start gap-2 rounded px-1 py-0.5 hover:bg-[var(--bg-2)]"
      data-todo-id={item.id}
      onContextMenu={(e) => openContextMenu(e, menu)}
    >
      {open ? (
        <button
          aria-label={`Resolve ${item.title}`}
          disabled={busy}
          className="mt-0.5 h-3.5 w-3.5 shrink-0 rounded-sm border border-[var(--border-color)]"
          onClick={() => void store.resolve(workspace, item)}
        />
      ) : (
        <span aria-hidden className="mt-0.5 h-3.5 w-3.5 shrink-0 text-center">
          ✓
        </span>
      )}
      <div className="min-w-0 flex-1">
        <div className={open ? "" : "text-[var(--text-2)] line-through"}>
          {item.priority !== "Unspecified" && <span className="mr-1 font-mono text-xs">[{item.priority}]</span>}
          {item.title}
          {item.promoted_to_issue !== null && <span className="ml-1 text-xs text-[var(--text-2)]">#{item.promoted_to_issue}</span>}
        </div>
      </div>
    </li>
  );
}

function InlineSection({ workspace }: { workspace: string }) {
  const inline = useTodos((s) => s.workspaces[workspace]?.inline) ?? emptyWorkspaceTodos().inline;
  const openAt = useFileIntents((s) => s.openAt);
  return (
    <section aria-label="Inline TODOs">
      <h3 className="mb-1 flex items-center gap-2 font-semibold">
        In code <span className="text-[var(--text-2)]">({inline.items.filter((i) => i.kind !== "_cap_warning").length})</span>
        <button className="ml-auto text-xs underline" onClick={() => void useTodos.getState().loadInline(workspace, true)}>
          Rescan
        </button>
      </h3>
      {inline.error && <div role="alert">{inline.error}</div>}
      <ul className="flex flex-col">
        {inline.items.map((item) =>
          item.kind === "_cap_warning" ? (
            <li key={item.id} role="note" className="text-xs text-[var(--text-2)]">
              {item.text}
            </li>
          ) : (
            <InlineRow key={item.id} item={item} onOpen={() => openAt(workspace, item.file, item.line)} />
          ),
        )}
      </ul>
    </section>
  );
}

function InlineRow({ item, onOpen }: { item: InlineTodoItem; onOpen(): void }) {
  return (
    <li>
      <button className="w-full truncate text-left hover:bg-[var(--bg-2)]" title={`${item.file}:${item.line}`} onClick={onOpen}>
        <span className="mr-1 font-mono text-xs">{item.kind}</span>
        <span className="text-[var(--text-2)]">
          {item.file}:{item.line}
        </span>{" "}
        {item.text}
      </button>
    </li>
  );
}

function describeRecord(r: GstackRecord): string {
  if (r && typeof r === "object" && !Array.isArray(r)) {
    const o = r as Record<string, unknown>;
    const parts = ["ts", "timestamp", "skill", "event", "status", "summary"]
      .filter((k) => typeof o[k] === "string" || typeof o[k] === "number")
      .map((k) => String(o[k]));
    if (parts.length) return parts.join(" · ");
  }
  return JSON.stringify(r);
}

function ReviewSection({ workspace }: { workspace: string }) {
  const review = useTodos((s) => s.workspaces[workspace]?.review) ?? emptyWorkspaceTodos().review;
  if (review.installed !== true) return null;
  return (
    <section aria-label="Reviews">
      <h3 className="mb-1 font-semibold">
        Reviews <span className="text-[var(--text-2)]">{review.branch}</span>
      </h3>
      {review.error && <div role="alert">{review.error}</div>}
      <ul aria-label="Review records">
        {review.reviews.map((r, i) => (
          <li key={i} className="truncate">
            {describeRecord(r)}
          </li>
        ))}
      </ul>
      <h4 className="mt-2 font-semibold">Timeline</h4>
      <ul aria-label="Timeline records">
        {review.timeline.map((r, i) => (
          <li key={i} className="truncate">
            {describeRecord(r)}
          </li>
        ))}
      </ul>
    </section>
  );
}
