import { describe, expect, it } from "vitest";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { openInterface, vornSuite } from "./harness";

function rootVar(page: Page, name: string): Promise<string> {
  return page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);
}

async function openSettings(page: Page) {
  await page.keyboard.press("Control+,");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  return dialog;
}

describe("interface over the headless bridge", () => {
  const app = vornSuite({
    browserArgs: [],
    prepare: (folders) => {
      // A key written by another version must survive our save.
      mkdirSync(join(folders.data, "vorn"), { recursive: true });
      writeFileSync(prefsFile, JSON.stringify({ fontSize: 14, theme: "dark", fromAnotherVersion: { kept: true } }));
    },
  });
  const prefsFile = join(app.folders.data, "vorn", "preferences.json");

  it("loads the page with its policy, default theme and a working bridge", async () => {
    const res = await fetch(app.vorn.url);
    expect(res.status).toBe(200);
    expect(res.headers.get("content-security-policy")).toMatch(/default-src/);

    const { page, errors } = await openInterface(app.browser, app.vorn.url);
    expect(await page.title()).toBe("Vorn");
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(26, 27, 35)");
    // The stored font size arrives only through get_preferences over the bridge.
    await expect.poll(() => rootVar(page, "--app-font-size")).toBe("14px");
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("switching the theme changes the variables and switching back restores them", async () => {
    const { page, errors } = await openInterface(app.browser, app.vorn.url);
    await expect.poll(() => rootVar(page, "--app-font-size")).toBe("14px");
    const before = {
      bg: await rootVar(page, "--bg-0"),
      text: await rootVar(page, "--text-0"),
      scheme: await rootVar(page, "color-scheme"),
    };
    expect(before.bg).toBe("#1a1b23");

    let dialog = await openSettings(page);
    await dialog.getByLabel("Theme").selectOption({ label: "Vorn Light" });
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.documentElement.className)).toContain("theme-vorn-light");
    expect(await rootVar(page, "--bg-0")).toBe("#f5f4f2");
    expect(await rootVar(page, "--text-0")).not.toBe(before.text);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(245, 244, 242)");

    dialog = await openSettings(page);
    await dialog.getByLabel("Theme").selectOption({ label: "Vorn Dark" });
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.documentElement.className)).not.toContain("theme-");
    expect(await rootVar(page, "--bg-0")).toBe(before.bg);
    expect(await rootVar(page, "--text-0")).toBe(before.text);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("saving settings writes preferences.json and a new page reads them back", async () => {
    const { page } = await openInterface(app.browser, app.vorn.url);
    await expect.poll(() => rootVar(page, "--app-font-size")).toBe("14px");
    const dialog = await openSettings(page);
    await dialog.getByLabel("Font size").fill("17");
    await dialog.getByLabel("Theme").selectOption({ label: "Nord" });
    await dialog.getByLabel("Default workspace").fill("/srv/repo with space");
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached" });

    // The save is answered before the dialog closes, so the file is complete now.
    expect(existsSync(prefsFile)).toBe(true);
    const stored = JSON.parse(readFileSync(prefsFile, "utf8"));
    expect(stored.fontSize).toBe(17);
    expect(stored.theme).toBe("nord");
    expect(stored.agentDefaults.workspace).toBe("/srv/repo with space");
    expect(stored.fromAnotherVersion).toEqual({ kept: true });
    await page.context().close();

    const again = await openInterface(app.browser, app.vorn.url);
    await expect.poll(() => rootVar(again.page, "--app-font-size")).toBe("17px");
    expect(await again.page.evaluate(() => document.documentElement.className)).toContain("theme-nord");
    const d2 = await openSettings(again.page);
    expect(await d2.getByLabel("Font size").inputValue()).toBe("17");
    expect(await d2.getByLabel("Default workspace").inputValue()).toBe("/srv/repo with space");
    await again.page.context().close();
  });
});
