import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { makeRepo, openInterface, openWorkspace, vornSuite } from "./harness";

// Pictures of the main screens in a dark and a light theme, at a common laptop size and a
// small window, kept with the results for a person to look at.
const artifacts = resolve(fileURLToPath(new URL(".", import.meta.url)), "artifacts", "screens");
const SLOW = { timeout: 30_000 };

async function theme(page: Page, label: string): Promise<void> {
  await page.keyboard.press("Control+,");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByLabel("Theme").selectOption({ label });
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
}

// Nothing of the page reaches past the window's edge.
const overflow = (page: Page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

describe("the main screens", () => {
  const app = vornSuite({ fakeAgent: "fake-agent-echo", prepare: () => makeRepo(repo) });
  const repo = join(app.folders.root, "repo");

  it.each([
    [1280, 720],
    [640, 420],
  ])("at %i x %i in dark and light", { timeout: 180_000 }, async (width, height) => {
    mkdirSync(artifacts, { recursive: true });
    const { page, errors } = await openInterface(app.browser, app.vorn.url);
    await page.setViewportSize({ width, height });
    if ((await page.getByTestId("agent-row").count()) === 0) {
      await openWorkspace(page, repo);
      await page.getByRole("button", { name: "New agent in repo" }).click();
    }
    const row = page.getByTestId("agent-row").first();
    await expect.poll(() => row.getByTestId("agent-state").innerText(), SLOW).toMatch(/^(working|ready)$/);
    await row.click();
    for (const [label, file] of [
      ["Vorn Dark", "dark"],
      ["Vorn Light", "light"],
    ] as const) {
      await theme(page, label);
      const shot = (name: string) => page.screenshot({ path: join(artifacts, `${name}-${width}x${height}-${file}.png`) });
      await shot("agents");
      expect(await overflow(page)).toBeLessThanOrEqual(0);

      // The palette puts the entry whose text was typed first.
      await page.keyboard.press("Control+k");
      await page.locator("[role=combobox]:focus").waitFor();
      await page.keyboard.type("Git: Pull");
      await expect.poll(() => page.locator("[role=option]:not(option)").first().innerText()).toMatch(/^Git: Pull\b(?! requests)/);
      await shot("palette");
      await page.keyboard.press("Escape");

      // A menu opened by its key, its greyed entries skipped by End.
      await page.keyboard.press("Alt+w");
      const menu = page.getByRole("menu", { name: "Workspace" });
      await menu.waitFor();
      await page.keyboard.press("End");
      expect(await page.evaluate(() => (document.activeElement as HTMLButtonElement | null)?.disabled)).toBe(false);
      await shot("workspace-menu");
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");

      await page.getByRole("menuitem", { name: "Workspace", exact: true }).click();
      await page.getByRole("menuitem", { name: /^History, pull and push of repo/ }).click();
      await page.locator(".dv-tab", { hasText: "History: repo" }).first().waitFor();
      await shot("history");
      expect(await overflow(page)).toBeLessThanOrEqual(0);
      // Closed again: its branch chooser would be one more list of options beside the palette's.
      const tab = page.locator(".dv-tab", { hasText: "History: repo" }).first();
      await tab.click();
      await tab.locator(".dv-default-tab-action").click();
      await tab.waitFor({ state: "detached" });
    }
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
