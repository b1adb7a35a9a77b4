import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

const src = resolve(__dirname, "../src");

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : e.name.endsWith(".tsx") ? [join(dir, e.name)] : [],
  );
}

describe("the chosen font size", () => {
  it("sizes the text of every bar, tab, panel and dialog: no fixed pixel text sizes are left", () => {
    const fixed = files(src).flatMap((f) =>
      readFileSync(f, "utf8")
        .split("\n")
        .map((line, i) => ({ at: `${f.slice(src.length + 1)}:${i + 1}`, line }))
        // The program's mark and the count on the bell are drawings of a fixed size.
        .filter(
          ({ line }) => /text-\[\d+px\]/.test(line) && !line.includes("bg-[#1a1b23]") && !line.includes("rounded-full bg-status-error"),
        ),
    );
    expect(fixed.map((x) => x.at)).toEqual([]);
    const dock = readFileSync(join(src, "styles/dockview-theme.css"), "utf8");
    expect(dock).toMatch(/--dv-tabs-and-actions-container-font-size: var\(--app-font-size\)/);
  });
});
