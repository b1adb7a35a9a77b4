// Where a newly opened panel goes: a column of its own while every column keeps the width its
// panel needs, otherwise a tab in a column that is already there.

// A column of the workbench as laid out now, in pixels.
export interface ColumnRoom {
  id: string;
  left: number;
  top: number;
  width: number;
  height: number;
  minWidth: number;
  // Shows a terminal the user watches: a new panel is not put in front of it while another
  // column can take it.
  watched?: boolean;
  // Holds the agents list and their terminal: where every column shows a terminal, a new panel
  // still goes in front of another one's.
  agents?: boolean;
}

export type Placement = { kind: "column"; beside: string } | { kind: "tab"; group: string };

// Below this, a panel's lists and viewers squeeze their words into letters.
export const DEFAULT_PANEL_MIN_WIDTH = 320;

// `reference`: the column the user works in; `totalWidth`: the workbench's width, 0 when it is
// not laid out yet (then nothing can be measured and the panel gets its column).
export function placeNewPanel(columns: ColumnRoom[], reference: string | null, newMinWidth: number, totalWidth: number): Placement | null {
  const ref = columns.find((c) => c.id === reference) ?? columns[columns.length - 1];
  if (!ref) return null;
  if (totalWidth <= 0) return { kind: "column", beside: ref.id };
  // The columns that share the reference's height share the width with the new one.
  const row = columns.filter((c) => c === ref || (c.top < ref.top + ref.height && c.top + c.height > ref.top));
  const needed = row.reduce((sum, c) => sum + c.minWidth, 0) + newMinWidth;
  if (needed <= totalWidth) return { kind: "column", beside: ref.id };
  // A tab in the widest column that shows no terminal, else in the widest whose terminal is not
  // the agents', so the agents stay in view.
  const unwatched = row.filter((c) => !c.watched);
  const others = row.filter((c) => !c.agents);
  const target = (unwatched.length ? unwatched : others.length ? others : row).reduce((a, b) => (b.width > a.width ? b : a));
  return { kind: "tab", group: target.id };
}

// The width a column needs: that of its most demanding panel.
export function columnMinWidth(panelMinWidths: number[]): number {
  return panelMinWidths.length ? Math.max(...panelMinWidths) : DEFAULT_PANEL_MIN_WIDTH;
}

// The minimum each column is held to. A window narrowed below what the columns need would push
// the right ones out of it: then the columns sharing a height give up width in proportion to
// their need, so each stays in view, and get it back as the window widens.
export function fittedMinimums(columns: ColumnRoom[], totalWidth: number): Map<string, number> {
  const out = new Map<string, number>();
  for (const c of columns) {
    let scale = 1;
    if (totalWidth > 0) {
      const row = columns.filter((o) => o === c || (o.top < c.top + c.height && o.top + o.height > c.top));
      const needed = row.reduce((sum, o) => sum + o.minWidth, 0);
      if (needed > totalWidth) scale = totalWidth / needed;
    }
    out.set(c.id, Math.floor(c.minWidth * scale));
  }
  return out;
}
