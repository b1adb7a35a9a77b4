import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { useTodos } from "../src/stores/todos";
import { useFileIntents } from "../src/stores/fileIntents";
import { useContextMenu } from "../src/components/ContextMenu";
import { TodosPanel } from "../src/panels/todos/TodosPanel";

let t: MemoryTransport;
let answers: Record<string, (args: Record<string, unknown>) => unknown>;

const todo = (title: string, status: "open" | "done", promoted: number | null = null) => ({
  id: `${title}-id`,
  title,
  body: "",
  priority: status === "open" ? "P1" : "Unspecified",
  status,
  source: "local-file",
  created_by_agent_id: null,
  created_at: null,
  resolved_at: null,
  promoted_to_issue: promoted,
});

beforeEach(() => {
  resetBridgeForTests();
  useTodos.setState({ workspaces: {} });
  useFileIntents.setState({ last: null });
  answers = {
    list_todos: () => [todo("Fix login", "open"), todo("Old", "done", 4)],
    list_inline_todos: () => [
      { id: "src/a.rs:12", file: "src/a.rs", line: 12, text: "// TODO: tidy", kind: "TODO" },
      { id: "_cap_warning_match", file: "", line: 0, text: "Scan capped at 500 matches", kind: "_cap_warning" },
    ],
    check_gstack_installed: () => false,
  };
  t = new MemoryTransport();
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const h = answers[m.cmd];
    if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
    try {
      tr.resolve(m.id, h(m.args));
    } catch (e) {
      tr.fail(m.id, String(e));
    }
  };
  setTransport(t);
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

describe("TODO panel", () => {
  it("lists open and done entries and inline markers, and jumps to a marker's line", async () => {
    render(<TodosPanel params={{ workspacePath: "/repo" }} />);
    await screen.findByText("Fix login");
    expect(screen.getByRole("region", { name: "Done TODOs" }).textContent).toContain("Old");
    expect(screen.getByRole("note").textContent).toBe("Scan capped at 500 matches");
    fireEvent.click(screen.getByTitle("src/a.rs:12"));
    expect(useFileIntents.getState().last).toMatchObject({ workspacePath: "/repo", path: "src/a.rs", line: 12 });
    expect(screen.queryByRole("region", { name: "Reviews" })).toBeNull();
  });

  it("says when TODOS.md holds lines the list does not manage", async () => {
    answers.list_todos = () => ({ items: [], unmanaged_lines: 2 });
    render(<TodosPanel params={{ workspacePath: "/repo" }} />);
    const note = await screen.findByTestId("todos-unmanaged");
    expect(note.textContent).toContain("2 lines this list does not manage");
    act(() => t.emit("todos-updated", { workspace_path: "/repo", items: [], unmanaged_lines: 0 }));
    expect(screen.queryByTestId("todos-unmanaged")).toBeNull();
  });

  it("adds an entry from the form and updates from the event", async () => {
    answers.create_todo = (a) => todo((a.draft as { title: string }).title, "open");
    render(<TodosPanel params={{ workspacePath: "/repo" }} />);
    await screen.findByText("Fix login");
    fireEvent.change(screen.getByLabelText("TODO title"), { target: { value: "Write docs" } });
    fireEvent.change(screen.getByLabelText("Priority"), { target: { value: "P3" } });
    fireEvent.submit(screen.getByRole("form", { name: "Add TODO" }));
    await waitFor(() => expect(t.invokes("create_todo").length).toBe(1));
    expect(t.invokes("create_todo")[0].args).toEqual({
      workspace: "/repo",
      draft: { title: "Write docs", body: "", priority: "P3" },
      agentId: null,
    });
    act(() => t.emit("todos-updated", { workspace_path: "/repo", items: [todo("Write docs", "open")] }));
    await screen.findByText("Write docs");
    expect(screen.queryByText("Fix login")).toBeNull();
  });

  it("offers resolve and promotion in the context menu, not promotion twice", async () => {
    answers.promote_todo_to_issue = () => ({ issue_number: 9, url: "https://forge/9" });
    render(<TodosPanel params={{ workspacePath: "/repo" }} />);
    const row = (await screen.findByText("Fix login")).closest("li")!;
    fireEvent.contextMenu(row);
    const items = useContextMenu.getState().items;
    expect(items.map((i) => i.id)).toEqual(["resolve", "promote", "copy"]);
    act(() => items.find((i) => i.id === "promote")!.run());
    await screen.findByText("Created issue #9: https://forge/9");
    expect(t.invokes("promote_todo_to_issue")[0].args).toEqual({ workspace: "/repo", id: "Fix login-id", title: "Fix login" });

    fireEvent.contextMenu(screen.getByText("Old").closest("li")!);
    const done = useContextMenu.getState().items;
    expect(done.find((i) => i.id === "promote")!.disabled).toBe(true);
    expect(done.find((i) => i.id === "resolve")!.disabled).toBe(true);
  });

  it("shows the branch's reviews and timeline when the review tool is installed", async () => {
    answers.check_gstack_installed = () => true;
    answers.resolve_gstack_slug = () => ({ slug: "acme-w", branch: "feat" });
    answers.read_gstack_reviews = () => ({ reviews: [{ skill: "review", status: "clean" }] });
    answers.read_gstack_timeline = () => ({ entries: [{ branch: "feat", event: "shipped" }] });
    render(<TodosPanel params={{ workspacePath: "/repo" }} />);
    await screen.findByRole("region", { name: "Reviews" });
    expect(screen.getByRole("list", { name: "Review records" }).textContent).toBe("review · clean");
    expect(screen.getByRole("list", { name: "Timeline records" }).textContent).toBe("shipped");
  });
});
