import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import type { DiffResult, FileChange } from "../src/api/git";
import type { FileContent } from "../src/api/files";
import { combineChanges, startChangeEvents, totalCounts, useChanges } from "../src/stores/changes";
import { useViewerTabs, workspaceOwner } from "../src/stores/viewerTabs";
import { useLayout } from "../src/stores/layout";
import { useFileIntents } from "../src/stores/fileIntents";
import { startFileIntents } from "../src/panelActions";
import { TabbedViewer } from "../src/panels/review/TabbedViewer";
import { useHistory } from "../src/stores/history";
import { SourceControlPanel } from "../src/panels/sourceControl/SourceControlPanel";
import { FilesPanel, visibleRows } from "../src/panels/files/FilesPanel";
import { HistoryPanel } from "../src/panels/history/HistoryPanel";
import { fuzzyFilter, fuzzyScore } from "../src/panels/files/fuzzy";
import { DiffView, parseDiff } from "../src/panels/review/DiffView";
import { FileView } from "../src/panels/review/FileView";
import { AgentChangeList, ChangeTotal, useChangeCountsRefresh } from "../src/components/ChangeCounts";
import { useAgents } from "../src/stores/agents";
import { agentInfo } from "./fakeNative";

type Handler = (args: Record<string, unknown>) => unknown;
// Generous bounds for waits on a busy machine; nothing here measures speed.
const PATIENT = { timeout: 15_000 };
const TEST_LIMIT = 60_000;
let t: MemoryTransport;
let answers: Record<string, Handler>;

beforeEach(() => {
  resetBridgeForTests();
  answers = {};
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
  useChanges.setState({ byAgent: {}, loading: false, error: null, agentErrors: {} });
  useViewerTabs.setState({ tabs: [], active: {}, content: {} });
  useHistory.setState({ byWorkspace: {} });
});
afterEach(() => {
  cleanup();
  resetBridgeForTests();
});

const change = (path: string, ins: number, del: number, committed = false): FileChange => ({
  path,
  insertions: ins,
  deletions: del,
  status: "Modified",
  committed,
});
const record = (agent_id: string, changes: FileChange[]): DiffResult => ({
  agent_id,
  worktree_path: `/wt/${agent_id}`,
  workspace_path: "/ws",
  changes,
  total_insertions: changes.reduce((n, c) => n + c.insertions, 0),
  total_deletions: changes.reduce((n, c) => n + c.deletions, 0),
});
const text = (s: string): FileContent => ({
  kind: "text",
  size_bytes: s.length,
  mime: "text/plain",
  bytes: [...new TextEncoder().encode(s)],
});

describe("changes store", () => {
  it("combines branch and working-tree changes like the native side", () => {
    const combined = combineChanges([change("both", 2, 0), change("only-committed", 1, 0)], [change("both", 9, 9), change("loose", 0, 0)]);
    expect(combined).toEqual([change("both", 2, 0, false), change("only-committed", 1, 0, true), change("loose", 0, 0, false)]);
  });

  it(
    "refreshes one agent from its two diffs and again on git-status-changed",
    async () => {
      let calls = 0;
      answers.get_diff = () => {
        calls++;
        return record("a1", [change("loose.ts", 3, 1)]);
      };
      answers.get_branch_diff = () => record("a1", [change("done.ts", 5, 0)]);
      const stop = startChangeEvents();
      await useChanges.getState().refreshAgent("a1");
      const r = useChanges.getState().byAgent.a1;
      expect(r.changes.map((c) => [c.path, c.committed])).toEqual([
        ["done.ts", true],
        ["loose.ts", false],
      ]);
      expect([r.total_insertions, r.total_deletions]).toEqual([8, 1]);
      expect(t.invokes("get_diff")[0].args).toEqual({ agentId: "a1" });

      t.emit("git-status-changed", { id: "a1", name: "x" });
      await waitFor(() => expect(calls).toBe(2), PATIENT);
      stop();
    },
    TEST_LIMIT,
  );

  it(
    "keeps the last records and reports the error when the unified diff fails",
    async () => {
      useChanges.setState({ byAgent: { a: record("a", [change("x", 1, 1)]) } });
      answers.get_unified_diff = () => {
        throw "Bridge connection lost";
      };
      await useChanges.getState().refreshAll();
      expect(useChanges.getState().error).toBe("Bridge connection lost");
      expect(Object.keys(useChanges.getState().byAgent)).toEqual(["a"]);
    },
    TEST_LIMIT,
  );
});

describe("viewer tabs", () => {
  it(
    "replaces the preview tab, keeps pinned tabs, and separates agents",
    async () => {
      answers.get_file_diff = (a) => `diff for ${a.filePath}`;
      const tabs = useViewerTabs.getState();
      const first = tabs.open("a1", { type: "agent-diff", agentId: "a1", path: "one.ts" });
      const second = tabs.open("a1", { type: "agent-diff", agentId: "a1", path: "two.ts" });
      let s = useViewerTabs.getState();
      expect(s.tabs.map((x) => x.source.path)).toEqual(["two.ts"]);
      expect(s.content[first]).toBeUndefined();

      useViewerTabs.getState().open("a1", { type: "agent-diff", agentId: "a1", path: "two.ts" }, { pin: true });
      useViewerTabs.getState().open("a1", { type: "agent-diff", agentId: "a1", path: "three.ts" });
      useViewerTabs.getState().open("a2", { type: "agent-diff", agentId: "a2", path: "one.ts" });
      s = useViewerTabs.getState();
      expect(s.tabs.filter((x) => x.owner === "a1").map((x) => [x.source.path, x.pinned])).toEqual([
        ["two.ts", true],
        ["three.ts", false],
      ]);
      expect(s.tabs.filter((x) => x.owner === "a2")).toHaveLength(1);
      await waitFor(() => expect(useViewerTabs.getState().content[second]).toEqual({ status: "diff", text: "diff for two.ts" }), PATIENT);

      // Closing the active tab activates its neighbour.
      const active = useViewerTabs.getState().active.a1!;
      useViewerTabs.getState().close(active);
      expect(useViewerTabs.getState().active.a1).toBe(second);
    },
    TEST_LIMIT,
  );

  it(
    "shows a failed read as the native error text",
    async () => {
      answers.read_file = () => {
        throw "Path escapes worktree: target is symlink: leak";
      };
      const id = useViewerTabs.getState().open("a1", { type: "agent-file", agentId: "a1", path: "leak" });
      await waitFor(
        () =>
          expect(useViewerTabs.getState().content[id]).toEqual({
            status: "error",
            error: "Path escapes worktree: target is symlink: leak",
          }),
        PATIENT,
      );
    },
    TEST_LIMIT,
  );
});

describe("fuzzy filter", () => {
  it("matches characters in order and ranks names and runs first", () => {
    expect(fuzzyScore("abc", "a/b/c")).not.toBeNull();
    expect(fuzzyScore("cba", "a/b/c")).toBeNull();
    const paths = ["src/components/StatusBar.tsx", "src/stores/status.ts", "docs/sta/tus.md", "README.md"];
    expect(fuzzyFilter(paths, "status", (p) => p)).toEqual(["src/stores/status.ts", "src/components/StatusBar.tsx", "docs/sta/tus.md"]);
    expect(fuzzyFilter(paths, "", (p) => p, 2)).toEqual(paths.slice(0, 2));
  });

  it("shows the tree by folded folders and the filter as a flat list", () => {
    const entries = [
      { path: "src", is_dir: true, is_symlink: false },
      { path: "src/lib", is_dir: true, is_symlink: false },
      { path: "src/lib/a.rs", is_dir: false, is_symlink: false },
      { path: "top.txt", is_dir: false, is_symlink: false },
    ];
    expect(visibleRows(entries, new Set(), "").map((r) => r.entry.path)).toEqual(["src", "top.txt"]);
    expect(visibleRows(entries, new Set(["src"]), "").map((r) => [r.entry.path, r.depth])).toEqual([
      ["src", 0],
      ["src/lib", 1],
      ["top.txt", 0],
    ]);
    expect(visibleRows(entries, new Set(), "ars").map((r) => r.entry.path)).toEqual(["src/lib/a.rs"]);
  });
});

describe("diff view", () => {
  it("parses hunks and keeps long lines on one scrollable line", () => {
    const long = "x".repeat(500);
    const diff = `diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n keep\n-old\n+${long}`;
    expect(parseDiff(diff).map((l) => l.kind)).toEqual(["meta", "meta", "meta", "hunk", "context", "del", "add"]);
    render(<DiffView text={diff} path="a.txt" />);
    const scroller = screen.getByTestId("diff-scroll");
    expect(scroller.className).toContain("overflow-auto");
    const added = scroller.querySelector('[data-kind="add"]')!;
    expect(added.className).toContain("whitespace-pre");
    expect(added.textContent).toBe(`+${long}`);
  });

  it(
    "highlights code lines by the file's language",
    async () => {
      render(<DiffView text={"@@ -0,0 +1 @@\n+const answer = 42;"} path="x.ts" />);
      await waitFor(() => {
        const spans = screen.getByTestId("diff-scroll").querySelectorAll('[data-kind="add"] span[style]');
        expect(spans.length).toBeGreaterThan(1);
      }, PATIENT);
    },
    TEST_LIMIT,
  );
});

describe("file view", () => {
  it("describes binary and oversized files and shows images", () => {
    const { rerender } = render(<FileView file={{ kind: "binary", size_bytes: 2048, mime: null, bytes: [] }} path="a.bin" />);
    expect(screen.getByTestId("file-notice").textContent).toBe("Binary file (2.0 KiB) — not shown");
    rerender(<FileView file={{ kind: "too-large", size_bytes: 6 * 1024 * 1024, mime: "image/png", bytes: [] }} path="b.png" />);
    expect(screen.getByTestId("file-notice").textContent).toBe("File too large to show (6.0 MiB)");
    rerender(<FileView file={{ kind: "image", size_bytes: 3, mime: "image/png", bytes: [1, 2, 3] }} path="c.png" />);
    expect(screen.getByRole("img").getAttribute("src")).toBe("data:image/png;base64,AQID");
    rerender(<FileView file={text("line one\nline two")} path="d.txt" />);
    expect(screen.getByTestId("file-scroll").textContent).toContain("line two");
  });
});

describe("file requests", () => {
  it(
    "open the workspace's files panel with the file at the requested line",
    async () => {
      const opened: unknown[] = [];
      useLayout.setState({ host: { serialize: () => null, restore: () => {}, focusGroup: () => {}, openPanel: (p) => opened.push(p) } });
      answers.read_workspace_file = (a) => text(`one\ntwo\nthree in ${a.relPath}\nfour`);
      const stop = startFileIntents();
      useFileIntents.getState().openAt("/home/u/ws", "src/a.ts", 3);
      stop();
      useLayout.setState({ host: null });
      expect(opened).toEqual([{ id: "files-/home/u/ws", component: "files", title: "Files: ws", params: { workspacePath: "/home/u/ws" } }]);
      expect(t.invokes("read_workspace_file")[0].args).toEqual({ workspacePath: "/home/u/ws", relPath: "src/a.ts" });
      render(<TabbedViewer owner={workspaceOwner("/home/u/ws")} />);
      await waitFor(() => expect(screen.getByTestId("file-target-line").textContent).toBe("3three in src/a.ts"), PATIENT);
    },
    TEST_LIMIT,
  );
});

describe("source control panel", () => {
  it(
    "groups the agent's files and opens preview and pinned diff tabs",
    async () => {
      answers.get_diff = () => record("a1", [change("src/loose.ts", 3, 1)]);
      answers.get_branch_diff = () => record("a1", [change("src/done.ts", 5, 0)]);
      answers.get_file_diff = (a) => `@@ -1 +1 @@\n+${a.filePath}`;
      render(<SourceControlPanel params={{ agentId: "a1" }} />);
      await waitFor(() => expect(screen.getAllByTestId("change-row")).toHaveLength(2), PATIENT);
      expect(screen.getByTestId("group-uncommitted").textContent).toContain("loose.ts");
      expect(screen.getByTestId("group-committed").textContent).toContain("done.ts");
      expect(screen.getByTestId("change-summary").textContent).toBe("2 files · +8 −1");

      fireEvent.click(screen.getAllByTestId("change-row")[0]);
      await waitFor(() => expect(screen.getByTestId("diff-scroll").textContent).toContain("src/loose.ts"), PATIENT);
      fireEvent.click(screen.getAllByTestId("change-row")[1]);
      await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(1), PATIENT);
      fireEvent.doubleClick(screen.getAllByTestId("change-row")[1]);
      fireEvent.click(screen.getAllByTestId("change-row")[0]);
      await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(2), PATIENT);
      expect(screen.getAllByRole("tab").map((x) => x.getAttribute("data-pinned"))).toEqual(["true", "false"]);
    },
    TEST_LIMIT,
  );
});

describe("files panel", () => {
  it(
    "lists, filters and opens files of the worktree",
    async () => {
      answers.list_worktree_files = () => ({
        files: [
          { path: "src", is_dir: true, is_symlink: false },
          { path: "src/main.ts", is_dir: false, is_symlink: false },
          { path: "README.md", is_dir: false, is_symlink: false },
        ],
        truncated: false,
      });
      answers.read_file = (a) => text(`content of ${a.relPath}`);
      render(<FilesPanel params={{ agentId: "a1" }} />);
      await waitFor(() => expect(screen.getAllByTestId("file-row").map((r) => r.textContent)).toEqual(["▸src", "README.md"]), PATIENT);
      expect(t.invokes("list_worktree_files")[0].args).toEqual({ agentId: "a1", showHidden: false });

      fireEvent.change(screen.getByLabelText("Filter files"), { target: { value: "mts" } });
      await waitFor(() => expect(screen.getAllByTestId("file-row").map((r) => r.textContent)).toEqual(["src/main.ts"]), PATIENT);
      fireEvent.click(screen.getByTestId("file-row"));
      await waitFor(() => expect(screen.getByTestId("file-scroll").textContent).toContain("content of src/main.ts"), PATIENT);
      expect(useViewerTabs.getState().tabs[0]).toMatchObject({ owner: "a1", pinned: false });
    },
    TEST_LIMIT,
  );
});

describe("history panel", () => {
  it(
    "shows the branch status, both sides and a commit's files",
    async () => {
      answers.get_branch_status = () => ({ ahead: 2, behind: 1, local_branch: "main", remote_branch: "origin/main", has_remote: true });
      answers.list_branches = () => ["dev", "main"];
      answers.get_branch_commits = (a) => ({
        ahead: [{ hash: "h1", short_hash: "h1", message: `mine vs ${a.targetBranch ?? "default"}`, body: "", author: "Ann", timestamp: 0 }],
        behind: [],
      });
      answers.get_commit_files = () => [change("f.txt", 1, 0, true)];
      render(<HistoryPanel params={{ workspacePath: "/ws" }} />);
      await waitFor(() => expect(screen.getByTestId("branch-status").textContent).toContain("main → origin/main · ↑2 ↓1"), PATIENT);
      expect(screen.getByTestId("commits-ahead").textContent).toContain("mine vs default");

      fireEvent.change(screen.getByLabelText("Compare with"), { target: { value: "dev" } });
      await waitFor(() => expect(screen.getByTestId("commits-ahead").textContent).toContain("mine vs dev"), PATIENT);
      expect(t.invokes("get_branch_commits").at(-1)!.args).toEqual({ workspacePath: "/ws", targetBranch: "dev" });

      fireEvent.click(screen.getByText("mine vs dev"));
      await waitFor(() => expect(screen.getByTestId("commit-file").textContent).toContain("f.txt"), PATIENT);
    },
    TEST_LIMIT,
  );

  it(
    "reports a missing remote but keeps the status",
    async () => {
      answers.get_branch_status = () => ({ ahead: 0, behind: 0, local_branch: "main", remote_branch: null, has_remote: false });
      answers.list_branches = () => [];
      answers.get_branch_commits = () => {
        throw "No remote configured: No remote configured for this repository";
      };
      await act(() => useHistory.getState().load("/ws"));
      const h = useHistory.getState().byWorkspace["/ws"];
      expect(h.status?.local_branch).toBe("main");
      expect(h.error).toBe("No remote configured: No remote configured for this repository");
    },
    TEST_LIMIT,
  );
});

describe("change counts", () => {
  it("lists agents with changes by their shown names, leaves out removed ones, and totals them", () => {
    useAgents.setState({ agents: {}, order: [] });
    useAgents.getState().adopt(
      ["a1", "a2", "a3"].map((id) => agentInfo(id, { name: id }) as never),
      [],
      [],
    );
    useChanges.setState({
      byAgent: { a1: record("a1", [change("x", 2, 1), change("y", 1, 0)]), a2: record("a2", []), a3: record("a3", [change("z", 0, 4)]) },
    });
    render(
      <>
        <AgentChangeList />
        <ChangeTotal />
      </>,
    );
    expect(screen.getAllByTestId("agent-change-count").map((r) => r.textContent)).toEqual(["a12+3−1", "a31+0−4"]);
    expect(screen.getByTestId("change-total").textContent).toBe("3 changed · +3 −5");
    // A removed agent's record goes with it, also one read just before the removal.
    act(() => useChanges.getState().forget("a3"));
    expect(screen.getAllByTestId("agent-change-count").map((r) => r.textContent)).toEqual(["a12+3−1"]);
    expect(screen.getByTestId("change-total").textContent).toBe("2 changed · +3 −1");
    act(() => useChanges.setState((s) => ({ byAgent: { ...s.byAgent, gone: record("gone", [change("w", 1, 1)]) } })));
    expect(screen.getAllByTestId("agent-change-count").map((r) => r.textContent)).toEqual(["a12+3−1"]);
    expect(screen.getByTestId("change-total").textContent).toBe("2 changed · +3 −1");
    useAgents.setState({ agents: {}, order: [] });
    expect(totalCounts({})).toEqual({ files: 0, insertions: 0, deletions: 0 });
  });

  it("are read every ten seconds while the window shows, not while it is hidden, and again when it shows", async () => {
    let reads = 0;
    answers.get_unified_diff = () => {
      reads++;
      return [];
    };
    let hidden = false;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    try {
      function Refresher() {
        useChangeCountsRefresh();
        return null;
      }
      const view = render(<Refresher />);
      expect(reads).toBe(1);
      vi.advanceTimersByTime(10_000);
      expect(reads).toBe(2);
      hidden = true;
      document.dispatchEvent(new Event("visibilitychange"));
      vi.advanceTimersByTime(60_000);
      expect(reads).toBe(2);
      hidden = false;
      document.dispatchEvent(new Event("visibilitychange"));
      expect(reads).toBe(3);
      view.unmount();
      vi.advanceTimersByTime(60_000);
      document.dispatchEvent(new Event("visibilitychange"));
      expect(reads).toBe(3);
    } finally {
      vi.useRealTimers();
      delete (document as { hidden?: boolean }).hidden;
    }
  });
});
