// Room to work: every panel opened from the menus (and the run panel, from the palette) at
// common window sizes keeps the width it needs, and no button's or heading's word is cut.
import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { makeRepo, openInterface, openWorkspace, vornSuite } from "./harness";

const here = fileURLToPath(new URL(".", import.meta.url));
const artifacts = resolve(here, "artifacts");
const SLOW = { timeout: 30_000 };

async function menu(page: Page, top: string, item: RegExp): Promise<void> {
  await page.getByRole("menuitem", { name: top, exact: true }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

interface Fault {
  what: string;
  text: string;
}

// What a person would see cut or squeezed: columns under their minimum or outside the
// workbench, buttons whose label overflows them or is clipped by a box around them, and text
// ended in an ellipsis without a tooltip saying the rest.
function faults(page: Page): Promise<Fault[]> {
  return page.evaluate(() => {
    const out: { what: string; text: string }[] = [];
    const shown = (el: Element) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
    };
    const dock = document.querySelector(".dockview-theme-vorn")!.getBoundingClientRect();
    for (const g of document.querySelectorAll<HTMLElement>(".dv-groupview")) {
      if (!shown(g)) continue;
      const r = g.getBoundingClientRect();
      const min = Number(g.dataset.minWidth);
      const title = g.querySelector(".dv-active-tab")?.textContent ?? "";
      if (!(min > 0)) out.push({ what: "column without a minimum", text: title });
      else if (r.width < min - 1) out.push({ what: `column ${Math.round(r.width)} px under its ${min} px`, text: title });
      if (r.right > dock.right + 1) out.push({ what: "column outside the workbench", text: title });
    }
    const clippedBy = (el: Element): Element | null => {
      const r = el.getBoundingClientRect();
      for (let a = el.parentElement; a; a = a.parentElement) {
        const o = getComputedStyle(a).overflowX;
        if (o === "auto" || o === "scroll") return null;
        if (o === "hidden" || o === "clip") {
          const ar = a.getBoundingClientRect();
          if (r.right > ar.right + 1 || r.left < ar.left - 1) return a;
        }
      }
      return null;
    };
    for (const b of document.querySelectorAll("button")) {
      if (!shown(b)) continue;
      const label = (b.textContent ?? "").trim() || b.getAttribute("aria-label") || "";
      if (b.scrollWidth > b.clientWidth + 1) out.push({ what: "button label overflows", text: label });
      else if (clippedBy(b)) out.push({ what: "button clipped", text: label });
    }
    // Headings and tab labels read whole too: cut off at their own box, or (headings) by a box
    // around them, unless an ellipsis with a tooltip says the rest. A tab strip scrolls
    // sideways, so a tab out of its view is not cut.
    for (const h of document.querySelectorAll("h1, h2, h3, h4, h5, h6, [role=heading], .dv-tab")) {
      if (!shown(h)) continue;
      const text = (h.textContent ?? "").trim();
      const style = getComputedStyle(h);
      const told = style.textOverflow === "ellipsis" && !!h.closest("[title]");
      if (h.scrollWidth > h.clientWidth + 1 && style.overflowX !== "visible" && !told) out.push({ what: "heading cut", text });
      else if (!h.matches(".dv-tab") && clippedBy(h)) out.push({ what: "heading clipped", text });
    }
    for (const el of document.querySelectorAll("*")) {
      if (!shown(el) || getComputedStyle(el).textOverflow !== "ellipsis" || el.scrollWidth <= el.clientWidth + 1) continue;
      if (!el.closest("[title]")) out.push({ what: "ellipsis without a tooltip", text: el.textContent ?? "" });
    }
    return out;
  });
}

describe("room to work", () => {
  const app = vornSuite({
    fakeAgent: "fake-agent-echo",
    prepare: () => {
      makeRepo(repo);
      mkdirSync(artifacts, { recursive: true });
    },
  });
  const repo = join(app.folders.root, "repo");

  // The columns there is room for: the agents and one more, or at 900 px the agents alone.
  it.each([
    [1280, 720, 2],
    [1400, 900, 2],
    [900, 700, 1],
  ])(
    "at %i x %i, every panel opened from the menus keeps its width and whole labels, in columns: %i",
    { timeout: 120_000 },
    async (width, height, columns) => {
      const { page, errors } = await openInterface(app.browser, app.vorn.url);
      await page.setViewportSize({ width, height });
      if ((await page.getByTestId("workspace").count()) === 0) {
        await openWorkspace(page, repo);
        await page.getByLabel("Workspace repo", { exact: true }).click();
        await page.getByRole("button", { name: "New agent", exact: true }).click();
      }
      const row = page.getByTestId("agent-row").first();
      await expect.poll(() => row.getByTestId("agent-state").innerText(), SLOW).toMatch(/^(working|ready)$/);
      await row.click();
      // Start from the agents alone, as after a first start.
      const others = page.locator(".dv-tab").filter({ hasNotText: /^\s*Agents\s*$/ });
      while ((await others.count()) > 0) {
        await others.first().click();
        await others.first().locator(".dv-default-tab-action").click();
      }

      await menu(page, "Agent", /^Changes of /);
      await menu(page, "Agent", /^Files of /);
      await menu(page, "Workspace", /^History, pull and push of repo/);
      await menu(page, "Workspace", /^TODOs of repo/);
      await menu(page, "Workspace", /^Pull requests and issues of repo/);
      await menu(page, "Workspace", /^Files of repo/);
      await menu(page, "File", /^New shell$/);
      // The run panel is offered by the palette alone.
      await page.keyboard.press("Control+k");
      await page.getByRole("combobox").waitFor();
      await page.keyboard.type("Open run panel");
      await expect.poll(() => page.getByRole("option").first().innerText()).toContain("Open run panel");
      await page.keyboard.press("Enter");
      const titles = [
        "Changes: Agent",
        "Files: Agent",
        "History: repo",
        "TODOs: repo",
        "Pull Requests & Issues: repo",
        "Files: repo",
        "Shell",
        "Run",
      ];
      for (const t of ["Agents", ...titles]) await page.locator(".dv-tab", { hasText: t }).first().waitFor();

      // Each panel in turn in front, as the user would look at it.
      const found: Fault[] = [];
      for (const t of titles) {
        await page.locator(".dv-tab", { hasText: t }).first().click();
        await page.waitForFunction(() => document.fonts.status === "loaded");
        found.push(...(await faults(page)).map((f) => ({ ...f, what: `${t} in front: ${f.what}` })));
        // An empty viewer's hint reads on one line, not a letter per line.
        for (const hint of await page.getByText("Select a file to view it").all()) {
          if (!(await hint.isVisible())) continue;
          const lines = await hint.evaluate((el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
          });
          if (lines !== 1) found.push({ what: `${t} in front: the viewer's hint takes ${lines} lines`, text: "Select a file to view it" });
        }
      }
      await page.screenshot({ path: join(artifacts, `room-${width}.png`) });
      expect(found).toEqual([]);
      expect(await page.locator(".dv-groupview").count()).toBe(columns);
      // Where a column fits beside the agents, their terminal stays in view.
      if (columns > 1) expect(await page.getByTestId("agent-view").isVisible()).toBe(true);
      expect(errors.filter((e) => !/WebGL/i.test(e))).toEqual([]);
      if (columns > 1) {
        // Narrowed below what its columns need, the window keeps every column in view: they
        // share the width until it grows again.
        await page.setViewportSize({ width: 900, height: 700 });
        await expect.poll(async () => (await faults(page)).filter((f) => !/ under its /.test(f.what))).toEqual([]);
        await page.screenshot({ path: join(artifacts, `room-${width}-narrowed.png`) });
      }
      await page.context().close();
    },
  );
});
