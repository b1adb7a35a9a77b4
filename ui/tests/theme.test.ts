import { beforeEach, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { THEMES, applyTheme } from "../src/theme";

// The real sheet, as shipped.
const css = readFileSync(resolve(__dirname, "../src/styles/themes.css"), "utf8");

const VARS = [
  "--bg-0",
  "--bg-1",
  "--bg-2",
  "--bg-3",
  "--border-color",
  "--border-subtle",
  "--text-0",
  "--text-1",
  "--text-2",
  "--text-3",
  "--accent",
  "--accent-hover",
  "--accent-dim",
  "--working",
  "--waiting",
  "--idle",
  "--error",
  "--success",
];

const root = () => document.documentElement;
const v = (name: string) => getComputedStyle(root()).getPropertyValue(name).trim();

beforeEach(() => {
  document.head.querySelectorAll("style[data-test]").forEach((s) => s.remove());
  const style = document.createElement("style");
  style.dataset.test = "themes";
  style.textContent = css;
  document.head.appendChild(style);
  root().className = "";
});

describe("themes", () => {
  it("defines all eighteen variables for the default theme", () => {
    for (const name of VARS) expect(v(name), name).not.toBe("");
    expect(v("--bg-0")).toBe("#1a1b23");
  });

  it.each([
    ["catppuccin-mocha", "theme-catppuccin-mocha", "#1e1e2e", "#cba6f7"],
    ["nord", "theme-nord", "#2e3440", "#93c6d4"],
    ["gruvbox-dark", "theme-gruvbox-dark", "#282828", "#e2b55d"],
    ["vscode-dark", "theme-vscode-dark", "#1e1e1e", "#3d9ede"],
    ["vorn-light", "theme-vorn-light", "#f5f4f2", "#7f5d20"],
  ])("%s puts its class on the root and changes the variables", (id, cls, bg0, accent) => {
    applyTheme(id);
    expect([...root().classList]).toEqual([cls]);
    expect(v("--bg-0")).toBe(bg0);
    expect(v("--accent")).toBe(accent);
    expect(v("--accent-dim")).toBe(`${accent}33`);
  });

  it("every non-default theme overrides every one of the eighteen variables", () => {
    const defaults = Object.fromEntries(VARS.map((n) => [n, v(n)]));
    for (const t of THEMES.filter((t) => t.className)) {
      const block = css.slice(css.indexOf(`.${t.className} {`));
      const body = block.slice(0, block.indexOf("}"));
      for (const name of VARS) expect(body, `${t.id} ${name}`).toContain(`${name}:`);
    }
    applyTheme("vorn-light");
    const changed = VARS.filter((n) => v(n) !== defaults[n]);
    // The light theme keeps only the idle grey of the default theme.
    expect(changed).toEqual(VARS.filter((n) => n !== "--idle"));
  });

  it("the light theme switches the colour scheme and the terminal colours, and switching back restores them", () => {
    const before = { scheme: v("color-scheme"), yellow: v("--ansi-yellow"), bg: v("--bg-0") };
    applyTheme("vorn-light");
    expect(v("--ansi-yellow")).toBe("#866100");
    expect(v("--ansi-bright-black")).toBe("#7c7c85");
    expect(css).toMatch(/\.theme-vorn-light \{\s*color-scheme: light;/);
    applyTheme("dark");
    expect(root().className).toBe("");
    expect({ scheme: v("color-scheme"), yellow: v("--ansi-yellow"), bg: v("--bg-0") }).toEqual(before);
  });

  it("switching between two themes leaves only the new class", () => {
    applyTheme("nord");
    applyTheme("gruvbox-dark");
    expect([...root().classList]).toEqual(["theme-gruvbox-dark"]);
  });
});
