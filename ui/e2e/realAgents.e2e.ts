// The real Claude Code, as tests/real-agents/install.sh installs it beside the program
// under test, started from the interface with no network. Skipped when it is not installed.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, makeFolders, openInterface, startHeadless, vornBinary, type Headless } from "./harness";

const realBin = process.env.VORN_REAL_AGENTS_BIN
  ? resolve(process.env.VORN_REAL_AGENTS_BIN)
  : join(dirname(vornBinary()), "real-agents", "node_modules", ".bin");
const installed = existsSync(join(realBin, "claude"));
// The program takes this key without asking (its last 20 characters are approved below);
// offline, every request fails on its own.
const KEY = "sk-ant-offline-test-key-0123456789abcdef";
const SLOW = { timeout: 60_000 };

function git(cwd: string, ...args: string[]): string {
  const r = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, LC_ALL: "C", GIT_TERMINAL_PROMPT: "0" } });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout.trim();
}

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
  const folders = makeFolders();
  const repo = join(folders.root, "repo");
  let vorn: Headless;
  let browser: Browser;

  beforeAll(async () => {
    mkdirSync(repo);
    git(repo, "init", "-q", "-b", "main");
    git(repo, "config", "user.email", "e2e@example.test");
    git(repo, "config", "user.name", "E2E");
    writeFileSync(join(repo, "README.md"), "hello\n");
    git(repo, "add", "README.md");
    git(repo, "commit", "-q", "-m", "first");
    // Set up once in the private home, the key approved; no folder trusted yet.
    writeFileSync(
      join(folders.home, ".claude.json"),
      JSON.stringify({
        hasCompletedOnboarding: true,
        theme: "dark",
        customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
      }),
    );
    vorn = await startHeadless({ folders, env: { PATH: `${realBin}:${process.env.PATH}`, ANTHROPIC_API_KEY: KEY } });
    browser = await launchBrowser(["--disable-3d-apis"]);
  });

  afterAll(async () => {
    await browser?.close();
    await vorn?.stop();
    rmSync(folders.root, { recursive: true, force: true });
  });

  it("waits at its folder-trust question as ready in the row, the title bar and the status bar alike", async () => {
    const { page, errors } = await openInterface(browser, vorn.url);
    await page.getByRole("button", { name: "Open…" }).click();
    const dialog = page.getByRole("dialog", { name: "Open workspace" });
    await dialog.getByLabel("Workspace path").fill(repo);
    await dialog.getByRole("button", { name: "Open" }).click();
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
