import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defaultPreferences } from "../src/api/preferences";
import { usePreferences } from "../src/stores/preferences";
import { THEMES, applyTheme } from "../src/theme";
import { DiffView } from "../src/panels/review/DiffView";
import { FileView } from "../src/panels/review/FileView";

const PATIENT = { timeout: 15_000 };
const TEST_LIMIT = 60_000;
const css = readFileSync(resolve(__dirname, "../src/styles/themes.css"), "utf8");

function rgb(color: string): [number, number, number] {
  const hex = color.replace("#", "");
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}
function luminance(color: string): number {
  const [r, g, b] = rgb(color).map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The background the interface paints under code views, read from the shipped sheet.
function background(themeId: string): string {
  applyTheme(themeId);
  return getComputedStyle(document.documentElement).getPropertyValue("--bg-0").trim();
}

function tokenColors(root: Element): string[] {
  return [...root.querySelectorAll<HTMLElement>("span[style]")]
    .map((s) => s.style.color)
    .filter(Boolean)
    .map(hexOf);
}
function hexOf(c: string): string {
  const m = /rgb\((\d+), ?(\d+), ?(\d+)/.exec(c);
  if (!m) return c.slice(0, 7);
  return (
    "#" +
    m
      .slice(1, 4)
      .map((n) => Number(n).toString(16).padStart(2, "0"))
      .join("")
  );
}

const CODE = 'const answer = compute("text", 42);\nexport function compute(label: string, n: number) { return label.length + n; }';

beforeEach(() => {
  const style = document.createElement("style");
  style.dataset.test = "themes";
  style.textContent = css;
  document.head.appendChild(style);
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
});
afterEach(() => {
  cleanup();
  document.head.querySelectorAll("style[data-test]").forEach((s) => s.remove());
  document.documentElement.className = "";
});

describe("code highlighting follows the interface theme", () => {
  it.each(THEMES.map((t) => [t.id]))(
    "every token of a diff stays readable on the %s background",
    async (id) => {
      const bg = background(id);
      usePreferences.setState({ prefs: { ...defaultPreferences(), theme: id } });
      const diff =
        "@@ -0,0 +1,2 @@\n" +
        CODE.split("\n")
          .map((l) => "+" + l)
          .join("\n");
      render(<DiffView text={diff} path="x.ts" />);
      let colors: string[] = [];
      await waitFor(() => {
        colors = tokenColors(screen.getByTestId("diff-scroll"));
        expect(colors.length).toBeGreaterThan(5);
      }, PATIENT);
      for (const c of colors) expect(contrast(c, bg), `${c} on ${bg}`).toBeGreaterThanOrEqual(3);
    },
    TEST_LIMIT,
  );

  it(
    "recolours an open file when the theme changes",
    async () => {
      const bytes = [...new TextEncoder().encode(CODE)];
      render(<FileView file={{ kind: "text", size_bytes: bytes.length, mime: "text/plain", bytes }} path="y.ts" />);
      let dark: string[] = [];
      await waitFor(() => {
        dark = tokenColors(screen.getByTestId("file-scroll"));
        expect(dark.length).toBeGreaterThan(5);
      }, PATIENT);
      const lightBg = background("vorn-light");
      act(() => usePreferences.setState({ prefs: { ...defaultPreferences(), theme: "vorn-light" } }));
      await waitFor(() => {
        const light = tokenColors(screen.getByTestId("file-scroll"));
        expect(light.length).toBeGreaterThan(5);
        expect(light).not.toEqual(dark);
        for (const c of light) expect(contrast(c, lightBg), `${c} on ${lightBg}`).toBeGreaterThanOrEqual(3);
      }, PATIENT);
    },
    TEST_LIMIT,
  );
});
