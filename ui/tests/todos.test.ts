import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { startTodoEvents, useTodos } from "../src/stores/todos";
import { useFileIntents } from "../src/stores/fileIntents";
import type { TodoItem } from "../src/api/todos";

type Handler = (args: Record<string, unknown>) => unknown;

function native(handlers: Record<string, Handler>, deferred: Set<string> = new Set()) {
  const t = new MemoryTransport();
  const held: Array<() => void> = [];
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const h = handlers[m.cmd];
    const answer = () => {
      if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
      try {
        tr.resolve(m.id, h(m.args));
      } catch (e) {
        tr.fail(m.id, String(e));
      }
    };
    if (deferred.has(m.cmd)) held.push(answer);
    else answer();
  };
  setTransport(t);
  return { t, release: () => held.splice(0).forEach((f) => f()) };
}

const item = (title: string, extra: Partial<TodoItem> = {}): TodoItem => ({
  id: title.slice(0, 8).padEnd(8, "0"),
  title,
  body: "",
  priority: "Unspecified",
  status: "open",
  source: "local-file",
  created_by_agent_id: null,
  created_at: null,
  resolved_at: null,
  promoted_to_issue: null,
  ...extra,
});

const W = "/repo";
const ws = () => useTodos.getState().workspaces[W];
let stop: (() => void) | null = null;

beforeEach(() => {
  resetBridgeForTests();
  useTodos.setState({ workspaces: {} });
  stop = startTodoEvents();
});
afterEach(() => {
  stop?.();
  resetBridgeForTests();
});

describe("todos store", () => {
  it("loads with the exact arguments and follows todos-updated for its workspace only", async () => {
    const { t } = native({ list_todos: () => [item("A")] });
    await useTodos.getState().load(W, true);
    expect(t.invokes("list_todos")[0].args).toEqual({ workspace: W, force: true, details: true });
    expect(ws().items.map((i) => i.title)).toEqual(["A"]);

    t.emit("todos-updated", { workspace_path: "/other", items: [item("X")] });
    expect(ws().items.map((i) => i.title)).toEqual(["A"]);
    t.emit("todos-updated", { workspace_path: W, items: [item("A"), item("B")] });
    expect(ws().items.map((i) => i.title)).toEqual(["A", "B"]);
  });

  it("keeps the count of lines the list does not manage from the listing and from events", async () => {
    const { t } = native({ list_todos: () => ({ items: [], unmanaged_lines: 3 }) });
    await useTodos.getState().load(W);
    expect(ws().items).toEqual([]);
    expect(ws().unmanaged).toBe(3);
    t.emit("todos-updated", { workspace_path: W, items: [item("A")] });
    expect(ws().unmanaged).toBe(3);
    t.emit("todos-updated", { workspace_path: W, items: [item("A")], unmanaged_lines: 0 });
    expect(ws().unmanaged).toBe(0);
  });

  it("does not let a list answer replace a newer list from an event", async () => {
    const { t, release } = native({ list_todos: () => [item("Old")] }, new Set(["list_todos"]));
    const loading = useTodos.getState().load(W);
    t.emit("todos-updated", { workspace_path: W, items: [item("New")] });
    release();
    await loading;
    expect(ws().items.map((i) => i.title)).toEqual(["New"]);
    expect(ws().loading).toBe(false);
  });

  it("sends drafts, resolutions and promotions with the command's argument names", async () => {
    const { t } = native({
      create_todo: (a) => item((a.draft as { title: string }).title),
      resolve_todo: () => item("A", { status: "done" }),
      promote_todo_to_issue: () => ({ issue_number: 17, url: "https://forge/issues/17" }),
    });
    const made = await useTodos.getState().create(W, { title: "A", body: "b", priority: "P2" });
    expect(made?.title).toBe("A");
    expect(t.invokes("create_todo")[0].args).toEqual({ workspace: W, draft: { title: "A", body: "b", priority: "P2" }, agentId: null });

    const a = item("A");
    await useTodos.getState().resolve(W, a);
    expect(t.invokes("resolve_todo")[0].args).toEqual({ workspace: W, id: a.id, title: "A", agentId: null });

    await useTodos.getState().promote(W, a);
    expect(t.invokes("promote_todo_to_issue")[0].args).toEqual({ workspace: W, id: a.id, title: "A" });
    expect(ws().notice).toEqual({ kind: "ok", text: "Created issue #17: https://forge/issues/17" });
    expect(ws().busy).toBeNull();
  });

  it("shows the native error text of a failed promotion and is not busy afterwards", async () => {
    native({
      promote_todo_to_issue: () => {
        throw "No forge detected. Is this a GitHub/GitLab/Gitea repository?";
      },
    });
    await useTodos.getState().promote(W, item("A"));
    expect(ws().notice).toEqual({ kind: "error", text: "No forge detected. Is this a GitHub/GitLab/Gitea repository?" });
    expect(ws().busy).toBeNull();
  });

  it("reads reviews only when the review tool is installed", async () => {
    const calls: string[] = [];
    const rec = (name: string, v: unknown) => () => {
      calls.push(name);
      return v;
    };
    native({
      check_gstack_installed: rec("check", false),
      resolve_gstack_slug: rec("slug", { slug: "acme-w", branch: "main" }),
    });
    await useTodos.getState().loadReview(W);
    expect(ws().review.installed).toBe(false);
    expect(calls).toEqual(["check"]);

    const { t } = native({
      check_gstack_installed: () => true,
      resolve_gstack_slug: () => ({ slug: "acme-w", branch: "feat" }),
      read_gstack_reviews: () => ({ reviews: [{ n: 1 }] }),
      read_gstack_timeline: () => ({ entries: [{ branch: "feat", e: 2 }] }),
    });
    await useTodos.getState().loadReview(W);
    expect(t.invokes("read_gstack_reviews")[0].args).toEqual({ slug: "acme-w", branch: "feat" });
    expect(ws().review).toMatchObject({ installed: true, branch: "feat", reviews: [{ n: 1 }], timeline: [{ branch: "feat", e: 2 }] });
  });

  it("counts every open-file request, also a repeated one", () => {
    useFileIntents.setState({ last: null });
    useFileIntents.getState().openAt(W, "src/a.rs", 3);
    useFileIntents.getState().openAt(W, "src/a.rs", 3);
    expect(useFileIntents.getState().last).toEqual({ seq: 2, workspacePath: W, path: "src/a.rs", line: 3 });
  });
});
