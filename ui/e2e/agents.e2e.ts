import { describe, expect, it } from "vitest";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { git, makeRepo, openInterface, openWorkspace, vornSuite } from "./harness";

// The terminal's visible text. The browser runs without WebGL, so the terminal
// falls back to its default renderer, which keeps the rows in the DOM.
function terminalText(page: Page): Promise<string> {
  return page.locator("[data-testid=agent-view] .xterm-rows").innerText();
}

describe("an agent started from the interface", () => {
  let head = "";
  // A stand-in for the agent program: echoes each line it reads.
  const app = vornSuite({
    fakeAgent: "fake-agent-echo",
    prepare: () => {
      makeRepo(repo);
      head = git(repo, "rev-parse", "HEAD");
    },
  });
  const repo = join(app.folders.root, "repo");

  it("runs in its own worktree, echoes input, and leaves nothing behind when removed", async () => {
    const { page, errors } = await openInterface(app.browser, app.vorn.url);

    await openWorkspace(page, repo);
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
