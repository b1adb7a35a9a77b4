// A reload and a restart come back where the user was: the agent and workspace selected and
// the panels open, besides the agents themselves.
import { describe, expect, it } from "vitest";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { makeRepo, openInterface, openWorkspace, startHeadless, vornSuite } from "./harness";

const SLOW = { timeout: 30_000 };
const artifacts = resolve(fileURLToPath(new URL(".", import.meta.url)), "artifacts");

const rowOf = (page: Page, id: string) => page.locator(`[data-testid=agent-row][data-agent-id="${id}"]`);
const header = (page: Page, name: string) => page.getByLabel(`Workspace ${name}`, { exact: true });
const tabTitles = (page: Page) =>
  page
    .locator(".dv-tab")
    .allInnerTexts()
    .then((t) => t.map((x) => x.trim()).sort());

describe("coming back where the user was", () => {
  const app = vornSuite({
    fakeAgent: "fake-agent-echo",
    prepare: () => {
      makeRepo(repo);
      makeRepo(other);
    },
  });
  const { folders } = app;
  const repo = join(folders.root, "repo");
  const other = join(folders.root, "other");

  // What the saved view says, as the next start reads it.
  function savedView(): { agent?: string; workspace?: string; layout?: { panels?: Record<string, unknown> } } {
    const file = join(folders.data, "vorn", "layouts.json");
    if (!existsSync(file)) return {};
    try {
      return JSON.parse(readFileSync(file, "utf8")).current ?? {};
    } catch {
      return {};
    }
  }

  async function expectWhereLeft(page: Page, chosen: string, tabs: string[]): Promise<void> {
    await expect.poll(() => rowOf(page, chosen).getAttribute("aria-selected"), SLOW).toBe("true");
    await expect.poll(() => page.locator("[data-testid=agent-row][aria-selected=true]").count()).toBe(1);
    await expect.poll(() => header(page, "other").getAttribute("aria-current")).toBe("true");
    await expect.poll(() => page.getByTestId("workspace-summary").innerText()).toBe("Workspace: other");
    await expect.poll(() => tabTitles(page)).toEqual(tabs);
  }

  it("after a reload and after a restart with the same data folder", { timeout: 180_000 }, async () => {
    let { page, errors } = await openInterface(app.browser, app.vorn.url);
    try {
      await walk();
    } catch (e) {
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, "resume-failure.png") }).catch(() => {});
      throw e;
    }

    async function walk(): Promise<void> {
      await page.setViewportSize({ width: 1400, height: 900 });
      for (const path of [repo, other]) {
        await (await openWorkspace(page, path)).waitFor({ state: "detached" });
      }
      await header(page, "repo").click();
      await page.getByRole("button", { name: "New agent", exact: true }).click();
      await page.getByRole("button", { name: "New agent", exact: true }).click();
      const rows = page.getByTestId("agent-row");
      await expect.poll(() => rows.count(), SLOW).toBe(2);
      for (const r of await rows.all())
        await expect.poll(() => r.getByTestId("agent-state").innerText(), SLOW).toMatch(/^(working|ready)$/);

      // The first agent, not the last started; then the other workspace; then two panels.
      const chosen = (await rows.first().getAttribute("data-agent-id"))!;
      await rows.first().click();
      await header(page, "other").click();
      await page.getByRole("menuitem", { name: "Agent", exact: true }).click();
      await page.getByRole("menuitem", { name: /^Changes of / }).click();
      await page.getByRole("menuitem", { name: "Workspace", exact: true }).click();
      await page.getByRole("menuitem", { name: /^History, pull and push of other/ }).click();
      const changesTab = (await page.locator(".dv-tab", { hasText: "Changes:" }).innerText()).trim();
      const tabs = ["Agents", changesTab, "History: other"].sort();
      await expect.poll(() => tabTitles(page)).toEqual(tabs);
      await expect.poll(() => savedView().agent, SLOW).toBe(chosen);
      await expect.poll(() => Object.keys(savedView().layout?.panels ?? {}).length, SLOW).toBe(3);
      expect(savedView().workspace).toBe(other);

      await page.reload();
      await page.getByTestId("title-bar").waitFor();
      await expectWhereLeft(page, chosen, tabs);
      // The terminal shown is the chosen agent's.
      await expect.poll(() => page.locator("[data-testid=agent-view] header").innerText()).toContain(changesTab.replace(/^Changes: /, ""));

      // Quit as a user does, then start again on the same data folder.
      await page.getByRole("menuitem", { name: "File", exact: true }).click();
      await page.getByRole("menuitem", { name: "Quit", exact: true }).click();
      await page
        .getByRole("dialog", { name: /^Quit with/ })
        .getByRole("button", { name: "Quit" })
        .click();
      await expect.poll(() => app.vorn.proc.exitCode ?? app.vorn.proc.signalCode, SLOW).not.toBeNull();
      expect(errors.filter((e) => !/WebGL|Connection|WebSocket/i.test(e))).toEqual([]);
      await page.context().close();

      app.vorn = await startHeadless({ folders, env: app.env });
      ({ page, errors } = await openInterface(app.browser, app.vorn.url));
      await page.setViewportSize({ width: 1400, height: 900 });
      await expect.poll(() => page.getByTestId("agent-row").count(), SLOW).toBe(2);
      await expectWhereLeft(page, chosen, tabs);
      expect(errors.filter((e) => !/WebGL/i.test(e))).toEqual([]);
      await page.context().close();
    }
  });
});
