import type { Plugin } from "vite";

// The docking library flashes a tab strip's scrollbar for half a second whenever the strip
// changes size, and its first size report (the strip appearing) counts as a change: every
// new group flashed its scrollbar, and the page kept changing half a second after it was
// drawn. It also wrote a zero size into a scrollbar nobody sees on every report. The first
// report now only sizes the scrollbar; a strip that fits, with no scrollbar drawn, is left
// alone; later resizes of an overflowing strip flash it as before.
const resizeHandler = "watchElementResize(this.element, () => {\n            toggleClass(this.element, 'dv-scrollable-resizing', true);";
const quietFirstReport =
  "watchElementResize(this.element, () => {\n" +
  "            const vornFits = this._orientation === 'horizontal'\n" +
  "                ? this.scrollableElement.scrollWidth <= this.element.clientWidth\n" +
  "                : this.scrollableElement.scrollHeight <= this.element.clientHeight;\n" +
  "            const vornDrawn = parseFloat(this._scrollbar.style.width || this._scrollbar.style.height || '0') > 0;\n" +
  "            const vornFirst = !this._vornSized;\n" +
  "            this._vornSized = true;\n" +
  "            if (vornFits && !vornDrawn) return;\n" +
  "            if (vornFirst) {\n" +
  "                this.calculateScrollbarStyles();\n" +
  "                return;\n" +
  "            }\n" +
  "            toggleClass(this.element, 'dv-scrollable-resizing', true);";

export function quietFirstScrollbarReport(code: string): string {
  const at = code.indexOf(resizeHandler);
  // A library update that moves this code must not silently bring the flash back.
  if (at < 0 || code.indexOf(resizeHandler, at + 1) >= 0) {
    throw new Error("dockview-core's tab strip scrollbar changed: review build-plugins/quietTabStrips.ts");
  }
  return code.slice(0, at) + quietFirstReport + code.slice(at + resizeHandler.length);
}

// The library's ES module builds, the ones the bundler resolves.
export const isDockviewCore = (id: string): boolean =>
  /[\\/]dockview-core[\\/]dist[\\/](package[\\/]main\.esm\.mjs|esm[\\/]scrollbar\.js)$/.test(id.split("?")[0]);

export function quietTabStrips(): Plugin {
  return {
    name: "vorn-quiet-tab-strips",
    enforce: "pre",
    transform(code, id) {
      if (!isDockviewCore(id)) return null;
      return { code: quietFirstScrollbarReport(code), map: null };
    },
  };
}
