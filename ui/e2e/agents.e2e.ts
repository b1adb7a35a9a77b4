import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { copyFileSync, chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, makeFolders, openInterface, startHeadless, type Headless } from "./harness";

const fakes = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../tests/fakes");

function git(cwd: string, ...args: string[]): string {
  const r = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, LC_ALL: "C", GIT_TERMINAL_PROMPT: "0" } });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout.trim();
}

// The terminal's visible text. The browser runs without WebGL, so the terminal
// falls back to its default renderer, which keeps the rows in the DOM.
function terminalText(page: Page): Promise<string> {
  return page.locator("[data-testid=agent-view] .xterm-rows").innerText();
}

describe("an agent started from the interface", () => {
  const folders = makeFolders();
  const repo = join(folders.root, "repo");
  const bin = join(folders.root, "bin");
  let vorn: Headless;
  let browser: Browser;
  let head: string;

  beforeAll(async () => {
    mkdirSync(repo);
    git(repo, "init", "-q", "-b", "main");
    git(repo, "config", "user.email", "e2e@example.test");
    git(repo, "config", "user.name", "E2E");
    writeFileSync(join(repo, "README.md"), "hello\n");
    git(repo, "add", "README.md");
    git(repo, "commit", "-q", "-m", "first");
    head = git(repo, "rev-parse", "HEAD");
    // A stand-in for the agent program: echoes each line it reads.
    mkdirSync(bin);
    copyFileSync(join(fakes, "fake-agent-echo"), join(bin, "claude"));
    chmodSync(join(bin, "claude"), 0o755);
    vorn = await startHeadless({ folders, env: { PATH: `${bin}:${process.env.PATH}` } });
    browser = await launchBrowser(["--disable-3d-apis"]);
  });

  afterAll(async () => {
    await browser?.close();
    await vorn?.stop();
    rmSync(folders.root, { recursive: true, force: true });
  });

  it("runs in its own worktree, echoes input, and leaves nothing behind when removed", async () => {
    const { page, errors } = await openInterface(browser, vorn.url);

    await page.getByRole("button", { name: "Open…" }).click();
    const dialog = page.getByRole("dialog", { name: "Open workspace" });
    await dialog.getByLabel("Workspace path").fill(repo);
    await dialog.getByRole("button", { name: "Open" }).click();
    await page.getByRole("button", { name: "New agent in repo" }).click();

    const row = page.getByTestId("agent-row");
    await row.waitFor();
    await expect.poll(() => row.getByTestId("agent-state").innerText(), { timeout: 30_000 }).toMatch(/^(working|ready)$/);
    const worktree = (await row.getAttribute("title"))!.split(" · ")[1];
    expect(worktree.startsWith(join(repo, ".worktrees", "vorn") + "/")).toBe(true);
    expect(existsSync(worktree)).toBe(true);
    const branch = git(worktree, "rev-parse", "--abbrev-ref", "HEAD");
    expect(branch).toMatch(/^vorn\//);

    await expect.poll(() => terminalText(page), { timeout: 30_000 }).toContain("ready");
    await page.locator("[data-testid=agent-view] .xterm").click();
    await page.keyboard.type("hello from e2e");
    await page.keyboard.press("Enter");
    await expect.poll(() => terminalText(page), { timeout: 30_000 }).toContain("got:hello from e2e");

    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Stop" }).click();
    await expect.poll(() => row.getByTestId("agent-state").innerText(), { timeout: 30_000 }).toBe("stopped");

    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Remove" }).click();
    await row.waitFor({ state: "detached", timeout: 30_000 });

    await expect.poll(() => existsSync(worktree), { timeout: 30_000 }).toBe(false);
    expect(git(repo, "branch", "--list", branch)).toBe("");
    expect(git(repo, "worktree", "list", "--porcelain")).not.toContain(worktree);
    // The workspace itself is as it was.
    expect(git(repo, "rev-parse", "HEAD")).toBe(head);
    expect(git(repo, "rev-parse", "--abbrev-ref", "HEAD")).toBe("main");
    expect(git(repo, "status", "--porcelain")).toBe("");
    expect(readFileSync(join(repo, "README.md"), "utf8")).toBe("hello\n");
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
