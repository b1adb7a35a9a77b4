import { describe, expect, it } from "vitest";
import { columnMinWidth, fittedMinimums, placeNewPanel, type ColumnRoom } from "../src/panels/room";

const col = (id: string, left: number, width: number, minWidth: number, top = 0, height = 600, watched = false): ColumnRoom => ({
  id,
  left,
  top,
  width,
  height,
  minWidth,
  watched,
});
const terminal = (id: string, left: number, width: number, minWidth: number): ColumnRoom => col(id, left, width, minWidth, 0, 600, true);
const agentsColumn = (left: number, width: number): ColumnRoom => ({ ...terminal("agents", left, width, 400), agents: true });

describe("where a newly opened panel goes", () => {
  const cases: {
    name: string;
    columns: ColumnRoom[];
    reference: string | null;
    min: number;
    total: number;
    want: ReturnType<typeof placeNewPanel>;
  }[] = [
    {
      name: "a column beside the only one when both fit",
      columns: [col("agents", 0, 1020, 400)],
      reference: "agents",
      min: 480,
      total: 1020,
      want: { kind: "column", beside: "agents" },
    },
    {
      name: "exactly fitting is still room",
      columns: [col("agents", 0, 880, 400)],
      reference: "agents",
      min: 480,
      total: 880,
      want: { kind: "column", beside: "agents" },
    },
    {
      name: "one pixel short: a tab in the only column",
      columns: [col("agents", 0, 879, 400)],
      reference: "agents",
      min: 480,
      total: 879,
      want: { kind: "tab", group: "agents" },
    },
    {
      name: "no room for a third: a tab in the widest column without a terminal",
      columns: [terminal("agents", 0, 700, 400), col("todos", 400, 260, 360), col("changes", 660, 480, 480)],
      reference: "agents",
      min: 320,
      total: 1440,
      want: { kind: "tab", group: "changes" },
    },
    {
      name: "the column just opened is in use, yet the agents beside it stay in front",
      columns: [terminal("agents", 0, 600, 400), col("changes", 600, 540, 480)],
      reference: "changes",
      min: 520,
      total: 1140,
      want: { kind: "tab", group: "changes" },
    },
    {
      name: "only terminals: a tab in the widest of them",
      columns: [terminal("agents", 0, 500, 400), terminal("shell", 500, 640, 360)],
      reference: "agents",
      min: 480,
      total: 1140,
      want: { kind: "tab", group: "shell" },
    },
    {
      name: "only terminals, the agents' the widest: a tab in front of the other terminal",
      columns: [agentsColumn(0, 560), terminal("shell", 560, 540, 360)],
      reference: "shell",
      min: 360,
      total: 1100,
      want: { kind: "tab", group: "shell" },
    },
    {
      name: "the agents alone, no room beside them: a tab with them all the same",
      columns: [agentsColumn(0, 700)],
      reference: "agents",
      min: 480,
      total: 700,
      want: { kind: "tab", group: "agents" },
    },
    {
      name: "columns stacked below another share its width only where they overlap",
      columns: [col("agents", 0, 600, 400, 0, 300), col("shell", 0, 600, 360, 300, 300), col("files", 600, 600, 480)],
      reference: "agents",
      min: 300,
      total: 1200,
      want: { kind: "column", beside: "agents" },
    },
    {
      name: "an unknown reference means the last column",
      columns: [col("a", 0, 400, 400, 0, 300), col("b", 0, 500, 400, 300, 300)],
      reference: "gone",
      min: 480,
      total: 850,
      want: { kind: "tab", group: "b" },
    },
    {
      name: "a workbench not laid out yet cannot be measured: a column",
      columns: [col("agents", 0, 0, 400)],
      reference: "agents",
      min: 480,
      total: 0,
      want: { kind: "column", beside: "agents" },
    },
    { name: "no column at all: the library's default place", columns: [], reference: null, min: 480, total: 1000, want: null },
  ];
  it.each(cases)("$name", ({ columns, reference, min, total, want }) => {
    expect(placeNewPanel(columns, reference, min, total)).toEqual(want);
  });

  it("a column needs the width of its most demanding tab", () => {
    expect(columnMinWidth([360, 520, 400])).toBe(520);
    expect(columnMinWidth([])).toBeGreaterThan(0);
  });
});

describe("the minimum each column is held to", () => {
  it.each([
    { name: "with room, each its own need", total: 1200, want: { agents: 400, changes: 480, stacked: 360 } },
    // 400 + 480 = 880 needed on the top row; the stacked column shares no height with them.
    { name: "narrowed, the row gives up width in proportion", total: 660, want: { agents: 300, changes: 360, stacked: 360 } },
    { name: "not laid out yet: nothing to share", total: 0, want: { agents: 400, changes: 480, stacked: 360 } },
  ])("$name", ({ total, want }) => {
    const columns = [col("agents", 0, 0, 400, 0, 300), col("changes", 0, 0, 480, 0, 300), col("stacked", 0, 0, 360, 300, 300)];
    const got = fittedMinimums(columns, total);
    expect(Object.fromEntries(got)).toEqual(want);
    // What the row is held to always fits the window.
    if (total > 0) expect(got.get("agents")! + got.get("changes")!).toBeLessThanOrEqual(total);
  });
});
