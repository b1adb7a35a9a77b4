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

// A workbench with one tab; returns the tab strip and the way to report its size. The strip
// is 300 px wide and its tabs take `tabsWidth` px (the test page lays nothing out).
async function openOneTab(transformed: boolean, tabsWidth: number) {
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
  Object.defineProperty(strip, "clientWidth", { configurable: true, get: () => 300 });
  Object.defineProperty(strip.firstElementChild!, "scrollWidth", { configurable: true, get: () => tabsWidth });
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

// Every change to the page below the strip while `act` runs.
async function changesDuring(strip: Element, act: () => Promise<void>): Promise<MutationRecord[]> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((seen) => records.push(...seen));
  observer.observe(strip, { subtree: true, childList: true, attributes: true });
  await act();
  records.push(...observer.takeRecords());
  observer.disconnect();
  return records;
}

describe("tab strips", () => {
  it("do not flash their scrollbar when they first appear, only when resized later", async () => {
    const { strip, report, dock } = await openOneTab(true, 900);
    await report();
    expect(flashing(strip)).toBe(false);
    // The first report still sizes the scrollbar of a strip that overflows.
    expect(strip.querySelector<HTMLElement>(".dv-scrollbar")!.style.width).toBe("100px");
    await report();
    expect(flashing(strip)).toBe(true);
    await vi.waitFor(() => expect(flashing(strip)).toBe(false), { timeout: 3000 });
    dock.dispose();
  });

  it("that fit leave the page alone on every report, and a scrollbar drawn earlier is taken away", async () => {
    let tabsWidth = 200;
    const { strip, report, dock } = await openOneTab(true, 0);
    Object.defineProperty(strip.firstElementChild!, "scrollWidth", { configurable: true, get: () => tabsWidth });
    expect(
      await changesDuring(strip, async () => {
        await report();
        await report();
      }),
    ).toEqual([]);
    tabsWidth = 600;
    await report();
    const bar = strip.querySelector<HTMLElement>(".dv-scrollbar")!;
    expect(bar.style.width).toBe("150px");
    tabsWidth = 200;
    await report();
    expect(bar.style.width).toBe("0px");
    dock.dispose();
  });

  it("flashed on their first appearance before the build changed it", async () => {
    // Guards the tests above: the fake observer reaches the code the plugin changes, and
    // the library itself changes the page on a report while the strip fits.
    const { strip, report, dock } = await openOneTab(false, 200);
    expect((await changesDuring(strip, report)).length).toBeGreaterThan(0);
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
