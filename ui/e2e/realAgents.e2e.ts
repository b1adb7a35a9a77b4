// The real Claude Code, as tests/real-agents/install.sh installs it beside the program
// under test, started from the interface with no network. Skipped when it is not installed.
import { describe, expect, it } from "vitest";
import { existsSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { makeRepo, openInterface, openWorkspace, vornBinary, vornSuite } from "./harness";

const realBin = process.env.VORN_REAL_AGENTS_BIN
  ? resolve(process.env.VORN_REAL_AGENTS_BIN)
  : join(dirname(vornBinary()), "real-agents", "node_modules", ".bin");
const installed = existsSync(join(realBin, "claude"));
// The program takes this key without asking (its last 20 characters are approved below);
// offline, every request fails on its own.
const KEY = "sk-ant-offline-test-key-0123456789abcdef";
const SLOW = { timeout: 60_000 };

function terminalText(page: Page): Promise<string> {
  return page.locator("[data-testid=agent-view] .xterm-rows").innerText();
}

// The state as the row, the title bar and the status bar tell it, side by side.
async function shownState(page: Page): Promise<string[]> {
  return [
    (await page.getByTestId("agent-row").getByTestId("agent-state").innerText()).trim(),
    (await page.getByTestId("agent-summary").innerText()).trim(),
    (await page.getByTestId("status-bar").locator("span").first().innerText()).replace(/\s+/g, " ").trim(),
  ];
}

describe.skipIf(!installed)("the real Claude Code started from the interface", () => {
  const app = vornSuite({
    prepare: (folders) => {
      makeRepo(repo);
      // Set up once in the private home, the key approved; no folder trusted yet.
      writeFileSync(
        join(folders.home, ".claude.json"),
        JSON.stringify({
          hasCompletedOnboarding: true,
          theme: "dark",
          customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
        }),
      );
      // DISABLE_AUTOUPDATER: Claude Code would otherwise install its newest release over the
      // machine's own programs while the tests run.
      return { PATH: `${realBin}:${process.env.PATH}`, ANTHROPIC_API_KEY: KEY, DISABLE_AUTOUPDATER: "1" };
    },
  });
  const repo = join(app.folders.root, "repo");

  it("waits at its folder-trust question as ready in the row, the title bar and the status bar alike", async () => {
    const { page, errors } = await openInterface(app.browser, app.vorn.url);
    await openWorkspace(page, repo);
    await page.getByRole("button", { name: "New agent in repo" }).click();
    await page.getByTestId("agent-row").waitFor();

    await expect.poll(() => terminalText(page), SLOW).toContain("trust this folder");
    // The question waits for the user: every place says so in the same word.
    await expect.poll(() => shownState(page), SLOW).toEqual(["ready", "1 agent · 1 ready", "0 working · 1 ready"]);

    // Answered as a person does, in the terminal: the program goes on to its prompt.
    await page.locator("[data-testid=agent-view] .xterm").click();
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => terminalText(page), SLOW).toMatch(/❯ Yes, I trust this folder/);
    await page.keyboard.press("Enter");
    await expect.poll(() => terminalText(page), SLOW).toContain("accept edits");
    await expect.poll(() => shownState(page), SLOW).toEqual(["ready", "1 agent · 1 ready", "0 working · 1 ready"]);

    await page.getByTestId("agent-row").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Stop" }).click();
    await expect.poll(() => shownState(page), SLOW).toEqual(["stopped", "1 agent · 1 stopped", "0 working · 0 ready"]);
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
