import { invoke } from "../bridge";

export type TodoPriority = "P1" | "P2" | "P3" | "Unspecified";
export const TODO_PRIORITIES: readonly TodoPriority[] = ["P1", "P2", "P3", "Unspecified"];

export interface TodoItem {
  id: string;
  title: string;
  body: string;
  priority: TodoPriority;
  status: "open" | "done";
  source: "local-file" | "inline-comment";
  created_by_agent_id: string | null;
  created_at: string | null;
  resolved_at: string | null;
  promoted_to_issue: number | null;
}

export interface TodoDraft {
  title: string;
  body: string;
  priority?: TodoPriority;
}

// One marker found in the code; a cap warning has kind "_cap_warning" and line 0.
export interface InlineTodoItem {
  id: string;
  file: string;
  line: number;
  text: string;
  kind: "TODO" | "FIXME" | "HACK" | "XXX" | "_cap_warning";
}

export interface PromoteResult {
  issue_number: number;
  url: string;
}

// Payload of "todos-updated".
export interface TodosUpdated {
  workspace_path: string;
  items: TodoItem[];
  // Lines of TODOS.md the list does not show (the user's own checklists, other sections).
  unmanaged_lines?: number;
}

export interface TodoListing {
  items: TodoItem[];
  unmanaged_lines: number;
}

export const TODOS_UPDATED = "todos-updated";

export async function listTodos(workspace: string, force = false): Promise<TodoListing> {
  const r = await invoke<TodoItem[] | TodoListing>("list_todos", { workspace, force, details: true });
  if (Array.isArray(r)) return { items: r, unmanaged_lines: 0 };
  return { items: r.items, unmanaged_lines: typeof r.unmanaged_lines === "number" ? r.unmanaged_lines : 0 };
}

export function createTodo(workspace: string, draft: TodoDraft, agentId: string | null = null): Promise<TodoItem> {
  return invoke<TodoItem>("create_todo", { workspace, draft, agentId });
}

export function resolveTodo(workspace: string, id: string, title: string, agentId: string | null = null): Promise<TodoItem> {
  return invoke<TodoItem>("resolve_todo", { workspace, id, title, agentId });
}

export function promoteTodoToIssue(workspace: string, id: string, title: string): Promise<PromoteResult> {
  return invoke<PromoteResult>("promote_todo_to_issue", { workspace, id, title });
}

export function listInlineTodos(workspace: string, force = false): Promise<InlineTodoItem[]> {
  return invoke<InlineTodoItem[]>("list_inline_todos", { workspace, force });
}
