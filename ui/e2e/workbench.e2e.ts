// The workbench as a user finds it: choosing workspaces, the palette and menus, the
// terminal's own menu, narrow windows, both themes, and a program that goes away.
import { describe, expect, it } from "vitest";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { git, launchBrowser, makeFolders, makeRepo, openInterface, startHeadless, vornSuite } from "./harness";

const here = fileURLToPath(new URL(".", import.meta.url));
const artifacts = resolve(here, "artifacts");

async function openFolder(page: Page, path: string): Promise<void> {
  await page.getByRole("button", { name: "Open…" }).click();
  const dialog = page.getByRole("dialog", { name: "Open workspace" });
  // The field takes focus by itself: typing goes straight in.
  const field = dialog.getByLabel("Workspace path");
  await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
  await page.keyboard.type(path);
  await dialog.getByRole("button", { name: "Open" }).click();
}

const terminalText = (page: Page) => page.locator("[data-testid=agent-view] .xterm-rows").innerText();
const summary = (page: Page) => page.getByTestId("workspace-summary").innerText();

describe("the workbench", () => {
  const app = vornSuite({
    fakeAgent: "fake-agent-echo",
    prepare: () => {
      makeRepo(alpha);
      makeRepo(beta);
      mkdirSync(plain);
      writeFileSync(join(plain, "notes.txt"), "not a repository yet\n");
      mkdirSync(artifacts, { recursive: true });
    },
  });
  const { folders } = app;
  const alpha = join(folders.root, "alpha");
  const beta = join(folders.root, "beta");
  const plain = join(folders.root, "plain");

  it("checks folders on opening, and new agents start in the workspace the user selected", async () => {
    const { page, errors } = await openInterface(app.browser, app.vorn.url);

    await openFolder(page, join(folders.root, "missing"));
    const missing = page.getByRole("dialog", { name: "Folder not found" });
    await missing.getByRole("button", { name: "OK" }).click();
    await expect.poll(() => page.getByTestId("workspace").count()).toBe(0);

    await openFolder(page, plain);
    await page.getByRole("dialog", { name: "Not a git repository" }).getByRole("button", { name: "Initialize repository" }).click();
    await expect.poll(() => summary(page)).toBe("Workspace: plain");
    expect(git(plain, "log", "--format=%s")).toBe("Initial commit");

    await openFolder(page, alpha);
    await openFolder(page, beta);
    await expect.poll(() => summary(page)).toBe("Workspace: beta");
    await page.getByLabel("Workspace alpha", { exact: true }).click();
    await expect.poll(() => summary(page)).toBe("Workspace: alpha");
    await page.getByRole("button", { name: "New agent", exact: true }).click();
    const row = page.locator('[data-testid=workspace][data-workspace="' + alpha + '"] [data-testid=agent-row]');
    await expect.poll(() => row.getByTestId("agent-state").innerText(), { timeout: 30_000 }).toMatch(/^(working|ready)$/);
    await expect.poll(() => page.getByTestId("agent-row").count()).toBe(1);
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("the terminal's menu selects, copies and pastes the terminal's own text", async () => {
    const { page } = await openInterface(app.browser, app.vorn.url);
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: app.vorn.origin });
    await page.getByTestId("agent-row").first().click();
    await expect.poll(() => terminalText(page), { timeout: 30_000 }).toContain("ready");
    const term = page.locator("[data-testid=agent-view] .xterm");

    await term.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Select All" }).click();
    await term.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Copy" }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toContain("ready");

    await page.evaluate(() => navigator.clipboard.writeText("pasted by menu\n"));
    await term.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Paste" }).click();
    await expect.poll(() => terminalText(page), { timeout: 30_000 }).toContain("got:pasted by menu");
    await page.context().close();
  });

  it("reaches actions by palette and menu, fits a narrow window, and is kept as pictures in both themes", async () => {
    const { page } = await openInterface(app.browser, app.vorn.url);
    await page.setViewportSize({ width: 900, height: 700 });
    await page.getByTestId("agent-row").first().click();

    // One header line, every button inside the window.
    const header = page.locator("[data-testid=agent-view] header");
    const remove = header.getByRole("button", { name: "Remove" });
    const box = (await remove.boundingBox())!;
    expect(box.x + box.width).toBeLessThanOrEqual(900);
    expect((await header.boundingBox())!.height).toBeLessThan(2 * box.height);

    // Typed once the palette shows with its field focused, as a person would.
    const paletteFocused = () =>
      page.evaluate(
        () =>
          document.activeElement?.getAttribute("role") === "combobox" && !!document.activeElement.closest('[aria-label="Command palette"]'),
      );
    await page.keyboard.press("Control+Shift+P");
    await expect.poll(paletteFocused).toBe(true);
    await page.keyboard.type("merge all");
    await expect.poll(() => page.getByRole("option").first().innerText()).toContain("Merge all committed");
    await page.keyboard.press("Escape");

    await page.getByRole("menuitem", { name: "Workspace", exact: true }).click();
    await page.getByRole("menuitem", { name: /^TODOs of alpha/ }).click();
    await page.getByRole("menuitem", { name: "Agent", exact: true }).click();
    await page.getByRole("menuitem", { name: /^Changes of/ }).click();
    await page.locator(".dv-tab", { hasText: "TODOs: alpha" }).waitFor();
    await page.locator(".dv-tab", { hasText: "Changes:" }).waitFor();
    // No room for a column beside the agents at this width: the panels open as tabs, and
    // the agents' header still shows every button whole.
    expect(await page.locator(".dv-groupview").count()).toBe(1);
    await page.locator(".dv-tab", { hasText: "Agents" }).click();
    const squeezed = (await remove.boundingBox())!;
    const agents = (await page.locator("[data-testid=agent-view]").boundingBox())!;
    expect(squeezed.x + squeezed.width).toBeLessThanOrEqual(agents.x + agents.width);
    expect((await header.boundingBox())!.height).toBeLessThan(3 * box.height);

    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const dark = await background();
    await page.screenshot({ path: join(artifacts, "theme-dark.png") });
    await page.keyboard.press("Control+k");
    await expect.poll(paletteFocused).toBe(true);
    await page.keyboard.type("vorn light");
    await page.keyboard.press("Enter");
    await expect.poll(background).not.toBe(dark);
    await page.screenshot({ path: join(artifacts, "theme-light.png") });
    await page.keyboard.press("Control+k");
    await expect.poll(paletteFocused).toBe(true);
    await page.keyboard.type("vorn dark");
    await page.keyboard.press("Enter");
    await expect.poll(background).toBe(dark);
    await page.context().close();
  });
});

describe("a page whose program quits", () => {
  it("says the connection is lost and comes back by itself when the program does", async () => {
    const folders = makeFolders();
    const token = "e2e-reconnect-token";
    let vorn = await startHeadless({ folders, env: { VORN_BRIDGE_TOKEN: token } });
    const port = Number(new URL(vorn.url).port);
    const browser = await launchBrowser();
    try {
      const { page } = await openInterface(browser, vorn.url);
      await page.getByRole("menuitem", { name: "File", exact: true }).click();
      await page.getByRole("menuitem", { name: "Quit", exact: true }).click();
      await expect.poll(() => vorn.proc.exitCode ?? vorn.proc.signalCode, { timeout: 30_000 }).not.toBeNull();
      const alert = page.getByRole("alert").filter({ hasText: "Connection to Vorn lost" });
      await alert.waitFor({ timeout: 30_000 });
      // Nothing behind it takes a click: the topmost element where the button is, is the cover.
      const open = (await page.getByRole("button", { name: "Open…" }).boundingBox())!;
      const covered = await page.evaluate(
        ([x, y]) => !!document.elementFromPoint(x, y)?.closest("[data-testid=connection-lost]"),
        [open.x + open.width / 2, open.y + open.height / 2],
      );
      expect(covered).toBe(true);

      vorn = await startHeadless({ folders, port, env: { VORN_BRIDGE_TOKEN: token } });
      await alert.waitFor({ state: "detached", timeout: 30_000 });
      await page.getByTestId("title-bar").waitFor();
      await page.getByRole("button", { name: "Open…" }).click();
      await page.getByRole("dialog", { name: "Open workspace" }).waitFor();
    } finally {
      await browser.close();
      await vorn.stop();
      rmSync(folders.root, { recursive: true, force: true });
    }
  });
});
