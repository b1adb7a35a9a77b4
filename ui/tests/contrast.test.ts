import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { THEMES } from "../src/theme";

// Every text the interface draws must reach 4.5:1 against what it is drawn on, in every theme.
const css = readFileSync(join(__dirname, "../src/styles/themes.css"), "utf8");

function block(selector: string): Record<string, string> {
  const at = css.indexOf(`${selector} {`);
  if (at < 0) throw new Error(`no block ${selector}`);
  const body = css.slice(at, css.indexOf("}", at));
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

function rgb(hex: string): number[] {
  let h = hex.replace("#", "");
  if (h.length === 3) h = [...h].map((c) => c + c).join("");
  if (!/^[0-9a-f]{6}/i.test(h)) throw new Error(`not a colour: ${hex}`);
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
}
function luminance(c: number[]): number {
  const [r, g, b] = c.map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function ratio(a: number[], b: number[]): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
// What `color-mix(in srgb, fg p%, bg)` paints: the tinted rows of a diff.
const mix = (fg: number[], bg: number[], p: number) => fg.map((x, i) => x * p + bg[i] * (1 - p));

const root = block(":root");
const themes = THEMES.map((t) => ({ label: t.label, vars: { ...root, ...(t.className ? block(`.${t.className}`) : {}) } }));

// [text, background] pairs as the interface draws them.
const TEXTS = ["text-0", "text-1", "text-2", "text-3"];
const PANELS = ["bg-0", "bg-1", "bg-2", "bg-3"];
const COLOURED = ["accent", "working", "waiting", "error", "success"];
const pairs: Array<[string, string]> = [
  ...TEXTS.flatMap((t) => PANELS.map((b): [string, string] => [t, b])),
  // Notices, states, hunk headers and links: on panels, cards and hovered rows.
  ...COLOURED.flatMap((c) => ["bg-0", "bg-1", "bg-2"].map((b): [string, string] => [c, b])),
  // Labels on filled buttons and badges.
  ["on-accent", "accent"],
  ["bg-0", "accent"],
  ["bg-0", "accent-hover"],
  ["bg-0", "error"],
];

describe("contrast", () => {
  for (const { label, vars } of themes) {
    it(`${label}: every text reaches 4.5:1`, () => {
      const low: string[] = [];
      const check = (name: string, fg: number[], bg: number[]) => {
        const r = ratio(fg, bg);
        if (r < 4.5) low.push(`${name} ${r.toFixed(2)}:1`);
      };
      for (const [fg, bg] of pairs) check(`${fg} on ${bg}`, rgb(vars[fg]), rgb(vars[bg]));
      // The +/- markers of a diff sit on rows tinted with a fifth of the status colour.
      for (const tint of ["success", "error"])
        for (const bg of ["bg-0", "bg-1"])
          check(`text-3 on ${tint}-tinted ${bg}`, rgb(vars["text-3"]), mix(rgb(vars[tint]), rgb(vars[bg]), 0.2));
      // The terminal's colours on its background.
      for (const name of Object.keys(vars).filter((n) => n.startsWith("ansi-") && !/black/.test(n)))
        check(`${name} on bg-0`, rgb(vars[name]), rgb(vars["bg-0"]));
      expect(low).toEqual([]);
    });
  }

  it("no component paints text in a fixed colour that ignores the theme", () => {
    const { readdirSync, statSync } = require("node:fs") as typeof import("node:fs");
    const files: string[] = [];
    const walk = (d: string) => {
      for (const f of readdirSync(d)) {
        const p = join(d, f);
        if (statSync(p).isDirectory()) walk(p);
        else if (p.endsWith(".tsx")) files.push(p);
      }
    };
    walk(join(__dirname, "../src"));
    const fixed = files.flatMap((f) =>
      [
        ...readFileSync(f, "utf8").matchAll(
          /\btext-(?:white|black|(?:red|green|yellow|blue|amber|orange|emerald|gray|zinc|slate)-\d+)\b|\btext-error\b/g,
        ),
      ].map((m) => `${f.split("/src/")[1]}: ${m[0]}`),
    );
    expect(fixed).toEqual([]);
  });
});
