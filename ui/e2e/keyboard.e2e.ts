// The workbench by keyboard alone: the menu bar by F10, Alt and Alt+letter, the focused
// item's menu by Shift+F10 and the Menu key, and the actions that used to live only on
// buttons, from the menus and the palette.
import { beforeAll, describe, expect, it } from "vitest";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { makeRepo, openInterface, openWorkspace, vornSuite } from "./harness";

const terminalText = (page: Page) => page.locator("[data-testid=agent-view] .xterm-rows").innerText();
// What has the keyboard, in words a test can compare.
const focusIs = (page: Page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return "nothing";
    if (a.closest("[data-testid=agent-view] .xterm")) return "terminal";
    if (a.closest("[role=menubar]") && !a.closest("[role=menu]")) return `bar:${a.getAttribute("aria-label")}`;
    const menu = a.closest("[role=menu]");
    if (menu) return `menu:${menu.getAttribute("aria-label")}`;
    if (a.matches("[data-testid=agent-row]")) return "agent-row";
    return a.tagName.toLowerCase();
  });

describe("the keyboard reaches everything", () => {
  const app = vornSuite({ fakeAgent: "fake-agent-echo", prepare: () => makeRepo(repo) });
  const repo = join(app.folders.root, "alpha");
  let page: Page;

  beforeAll(async () => {
    page = (await openInterface(app.browser, app.vorn.url)).page;
    await openWorkspace(page, repo);
    await page.getByRole("button", { name: "New agent", exact: true }).click();
    await page.getByTestId("agent-row").first().click();
    await page.locator("[data-testid=agent-view] .xterm-rows", { hasText: "ready" }).waitFor({ timeout: 30_000 });
  });

  async function typeIntoAgent(line: string) {
    await page.keyboard.type(line);
    await page.keyboard.press("Enter");
    await expect.poll(() => terminalText(page), { timeout: 30_000 }).toContain(`got:${line}`);
  }

  it("F10 and Alt move to the menu bar and back; Alt+letter opens a menu; typing goes on where it was", async () => {
    await page.locator("[data-testid=agent-view] .xterm").click();
    await expect.poll(() => focusIs(page)).toBe("terminal");

    await page.keyboard.press("F10");
    await expect.poll(() => focusIs(page)).toBe("bar:File");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => focusIs(page)).toBe("bar:Agent");
    await page.keyboard.press("Escape");
    await expect.poll(() => focusIs(page)).toBe("terminal");
    await typeIntoAgent("after-f10");

    await page.keyboard.press("Alt");
    await expect.poll(() => focusIs(page)).toBe("bar:File");
    await page.keyboard.press("Alt");
    await expect.poll(() => focusIs(page)).toBe("terminal");

    await page.keyboard.press("Alt+w");
    await expect.poll(() => focusIs(page)).toBe("menu:Workspace");
    // The workspace still has its agent, so it cannot leave the sidebar.
    await expect.poll(() => page.getByRole("menuitem", { name: "Remove alpha from sidebar" }).isDisabled()).toBe(true);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => focusIs(page)).toBe("menu:View");
    await page.keyboard.press("Escape");
    await expect.poll(() => focusIs(page)).toBe("terminal");
    await typeIntoAgent("after-alt-w");
  });

  it("Shift+F10 and the Menu key open the focused item's menu, and Escape comes back to it", async () => {
    await page.locator("[data-testid=agent-view] .xterm").click();
    await page.keyboard.press("Shift+F10");
    await expect.poll(() => focusIs(page)).toBe("menu:Context menu");
    expect(await page.getByRole("menu", { name: "Context menu" }).getByRole("menuitem").allInnerTexts()).toEqual([
      "Copy",
      "Paste",
      "Select All",
    ]);
    await page.keyboard.press("Escape");
    await expect.poll(() => focusIs(page)).toBe("terminal");
    await typeIntoAgent("after-shift-f10");

    await page.getByTestId("agent-row").first().focus();
    await page.keyboard.press("ContextMenu");
    await expect.poll(() => focusIs(page)).toBe("menu:Context menu");
    expect(await page.getByRole("menu", { name: "Context menu" }).getByRole("menuitem").allInnerTexts()).toContain(
      "Changes and git actions",
    );
    // One menu, not the engine's as well.
    expect(await page.getByRole("menu").count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(() => focusIs(page)).toBe("agent-row");
  });

  it("Stop all is in the palette and asks as Quit does; Undo commit follows the agent's state", async () => {
    await page.keyboard.press("Control+k");
    await page.keyboard.type("stop all agents");
    await expect.poll(() => page.getByRole("option").first().innerText()).toContain("Stop all agents of alpha");
    await page.keyboard.press("Enter");
    const ask = page.getByRole("dialog", { name: "Stop 1 running agent?" });
    await ask.waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    await expect.poll(() => page.getByTestId("agent-state").first().innerText()).toMatch(/^(working|ready)$/);

    // Nothing committed: greyed in the menu.
    await page.getByRole("menuitem", { name: "Agent", exact: true }).click();
    await expect.poll(() => page.getByRole("menuitem", { name: "Undo commit" }).isDisabled()).toBe(true);
    await expect.poll(() => page.getByRole("menuitem", { name: /^Push vorn\// }).isDisabled()).toBe(false);
    await page.keyboard.press("Escape");
  });
});
