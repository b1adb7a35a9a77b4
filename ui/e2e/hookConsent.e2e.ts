import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { copyFileSync, chmodSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser } from "playwright-core";
import { launchBrowser, makeFolders, openInterface, startHeadless, type Headless } from "./harness";

const fakes = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../tests/fakes");

function git(cwd: string, ...args: string[]): string {
  const r = spawnSync("git", args, { cwd, encoding: "utf8", env: { ...process.env, LC_ALL: "C", GIT_TERMINAL_PROMPT: "0" } });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")} failed: ${r.stderr}`);
  return r.stdout.trim();
}

// A repository whose setup script hides its tail behind a long run of spaces and turns a
// comment around with a right-to-left override.
const SCRIPT = "npm ci --silent" + " ".repeat(400) + "; touch HOOK-RAN\n# all \u202eklat\n";

describe("the setup script's consent dialog in a real page", () => {
  const folders = makeFolders();
  const repo = join(folders.root, "repo");
  const bin = join(folders.root, "bin");
  let vorn: Headless;
  let browser: Browser;

  beforeAll(async () => {
    mkdirSync(repo);
    git(repo, "init", "-q", "-b", "main");
    git(repo, "config", "user.email", "e2e@example.test");
    git(repo, "config", "user.name", "E2E");
    mkdirSync(join(repo, ".vorn"));
    writeFileSync(join(repo, ".vorn", "post-worktree-setup.sh"), SCRIPT);
    git(repo, "add", ".vorn/post-worktree-setup.sh");
    git(repo, "commit", "-q", "-m", "setup script");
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

  it("shows all of every line inside its box, with the hidden parts named, and runs nothing", async () => {
    const { page } = await openInterface(browser, vorn.url);
    await page.getByRole("button", { name: "Open…" }).click();
    const open = page.getByRole("dialog", { name: "Open workspace" });
    await open.getByLabel("Workspace path").fill(repo);
    await open.getByRole("button", { name: "Open" }).click();
    await page.getByRole("button", { name: "New agent in repo" }).click();

    const box = page.getByTestId("hook-contents");
    await box.waitFor({ timeout: 30_000 });
    expect(await page.getByTestId("hook-line-count").innerText()).toBe("2 lines");
    // Nothing sticks out sideways: the box is as wide as what it holds.
    const widths = await box.evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
    expect(widths.scroll).toBeLessThanOrEqual(widths.client);
    // The end of the first line is drawn inside the box, where a person sees it.
    const tail = page.getByTestId("hook-line").first().getByText("; touch HOOK-RAN");
    const tailRect = (await tail.boundingBox())!;
    const boxRect = (await box.boundingBox())!;
    expect(tailRect.x + tailRect.width).toBeLessThanOrEqual(boxRect.x + boxRect.width);
    expect(tailRect.y + tailRect.height).toBeLessThanOrEqual(boxRect.y + boxRect.height);
    expect(await page.getByTestId("hook-line").first().innerText()).toContain("\u27e8400 spaces\u27e9");
    expect(await page.getByTestId("hook-line").nth(1).innerText()).toContain("# all \u27e8U+202E\u27e9klat");

    // Closing the question consents to nothing.
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    const row = page.getByTestId("agent-row");
    const worktree = (await row.getAttribute("title"))!.split(" · ")[1];
    expect(existsSync(join(worktree, "HOOK-RAN"))).toBe(false);
  });
});
