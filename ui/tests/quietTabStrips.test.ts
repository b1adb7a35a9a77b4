import { afterEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { isDockviewCore, quietFirstScrollbarReport, quietTabStrips } from "../build-plugins/quietTabStrips";

// The installed docking library's ES module build, the one the page bundles.
const require = createRequire(import.meta.url);
const libraryFile = join(dirname(require.resolve("dockview-core/package.json")), "dist", "package", "main.esm.mjs");
const librarySource = readFileSync(libraryFile, "utf8");

// Size reports are delivered by hand: each observed element with its observer's callback.
function fakeResizeObserver() {
  const watched: { target: Element; report: () => void }[] = [];
  class FakeResizeObserver {
    constructor(private readonly callback: ResizeObserverCallback) {}
    observe(target: Element) {
      watched.push({ target, report: () => this.callback([{ target } as ResizeObserverEntry], this as never) });
    }
    unobserve() {}
    disconnect() {}
  }
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  return watched;
}

afterEach(() => {
  document.body.innerHTML = "";
});

// Runs the library as the bundler would hand it to the page, with or without the plugin. The
// build imports nothing, so its one export list becomes the function's result.
function loadLibrary(transformed: boolean): typeof import("dockview-core") {
  const code = transformed ? quietFirstScrollbarReport(librarySource) : librarySource;
  const at = code.lastIndexOf("\nexport {");
  const names = code
    .slice(at + "\nexport {".length, code.indexOf("}", at))
    .split(",")
    .map((n) => n.trim().split(/\s+as\s+/))
    .filter((n) => n[0]);
  const result = names.map(([local, exported]) => `${JSON.stringify(exported ?? local)}: ${local}`).join(", ");
  return new Function(`${code.slice(0, at)}\nreturn { ${result} };`)();
}

// A workbench with one tab; returns the tab strip and the way to report its size.
async function openOneTab(transformed: boolean) {
  const watched = fakeResizeObserver();
  const { DockviewComponent } = loadLibrary(transformed);
  const parent = document.createElement("div");
  document.body.append(parent);
  const dock = new DockviewComponent(parent, {
    createComponent: () => ({ element: document.createElement("div"), init: () => {} }),
  });
  dock.layout(800, 600);
  dock.addPanel({ id: "agents", component: "agents", title: "Agents" });
  const strip = parent.querySelector(".dv-scrollable")!;
  const reports = watched.filter((w) => w.target === strip);
  expect(reports).toHaveLength(1);
  const report = async () => {
    reports[0].report();
    // The library handles a report on the next animation frame.
    await new Promise((r) => requestAnimationFrame(() => r(undefined)));
  };
  return { strip, report, dock };
}

const flashing = (strip: Element) => strip.classList.contains("dv-scrollable-resizing");

describe("tab strips", () => {
  it("do not flash their scrollbar when they first appear, only when resized later", async () => {
    const { strip, report, dock } = await openOneTab(true);
    await report();
    expect(flashing(strip)).toBe(false);
    await report();
    expect(flashing(strip)).toBe(true);
    await vi.waitFor(() => expect(flashing(strip)).toBe(false), { timeout: 3000 });
    dock.dispose();
  });

  it("flashed on their first appearance before the build changed it", async () => {
    // Guards the test above: the fake observer reaches the code the plugin changes.
    const { strip, report, dock } = await openOneTab(false);
    await report();
    expect(flashing(strip)).toBe(true);
    dock.dispose();
  });

  it("are changed only in the library's module builds, and a moved handler stops the build", () => {
    const plugin = quietTabStrips();
    const transform = plugin.transform as (code: string, id: string) => { code: string } | null;
    const cases: [string, boolean][] = [
      [libraryFile, true],
      ["/x/node_modules/dockview-core/dist/esm/scrollbar.js?v=1", true],
      ["/x/node_modules/dockview-core/dist/package/main.cjs.js", false],
      ["/x/node_modules/dockview/dist/package/main.esm.mjs", false],
      ["/x/src/components/Workbench.tsx", false],
    ];
    for (const [id, changed] of cases) expect([id, isDockviewCore(id)]).toEqual([id, changed]);
    expect(transform(librarySource, libraryFile)!.code).not.toBe(librarySource);
    expect(transform("export const x = 1;", "/x/src/a.ts")).toBeNull();
    expect(() => transform("export const x = 1;", libraryFile)).toThrow(/quietTabStrips/);
  });
});
