// The main road as a user walks it, driven only by what the page shows: a real
// repository with a bare origin, fake agent programs on PATH that edit their folders.
import { describe, expect, it } from "vitest";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Locator, Page } from "playwright-core";
import { git, openInterface, openWorkspace, vornSuite } from "./harness";

const here = fileURLToPath(new URL(".", import.meta.url));
// Screenshots are kept for people to look at; CI may point this elsewhere.
const artifacts = process.env.VORN_E2E_ARTIFACTS ?? resolve(here, "../e2e-artifacts");
const SLOW = { timeout: 30_000 };

// Paths in a commit's tree.
const tree = (repo: string, rev: string) => git(repo, "ls-tree", "-r", "--name-only", rev).split("\n").filter(Boolean);

function terminalText(page: Page): Promise<string> {
  return page.locator("[data-testid=agent-view] .xterm-rows").innerText();
}

async function typeInTerminal(page: Page, line: string): Promise<void> {
  await page.locator("[data-testid=agent-view] .xterm").click();
  // At a person's pace: keys sent in one burst have reached the program out of order.
  await page.keyboard.type(line, { delay: 15 });
  await page.keyboard.press("Enter");
}

// The sidebar row of an agent, by the worktree its hover text names: its shown name may
// change once its title is inferred.
const row = (page: Page, worktree: string): Locator => page.getByTitle(`Claude Code · ${worktree}`, { exact: true });

// The agent's shown name as the sidebar shows it now.
async function nameOf(page: Page, worktree: string): Promise<string> {
  return (await row(page, worktree).locator("span.truncate").innerText()).trim();
}

async function rowMenu(page: Page, worktree: string, item: string): Promise<void> {
  await row(page, worktree).click({ button: "right" });
  await page.getByRole("menuitem", { name: item }).click();
}

// Starts an agent with the workspace's "+" and answers its worktree once it runs.
async function startAgent(page: Page, before: number): Promise<string> {
  await page.getByRole("button", { name: "New agent in repo" }).click();
  const rows = page.getByTestId("agent-row");
  await expect.poll(() => rows.count(), SLOW).toBe(before + 1);
  const r = rows.nth(before);
  await expect.poll(() => r.getByTestId("agent-state").innerText(), SLOW).toMatch(/^(working|ready)$/);
  return (await r.getAttribute("title"))!.split(" · ")[1];
}

// An agent's git actions in its Changes panel.
function changesPanel(page: Page, name: string): Locator {
  return page.getByLabel(`Git actions of ${name}`, { exact: true });
}

async function commitFromPanel(page: Page, name: string, message: string): Promise<void> {
  await changesPanel(page, name).getByRole("button", { name: "Commit", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: `Commit ${name}’s changes` });
  await dialog.getByLabel(/Message/).fill(message);
  await dialog.getByRole("button", { name: "Commit", exact: true }).click();
  await dialog.waitFor({ state: "detached", ...SLOW });
  await expect
    .poll(
      () =>
        changesPanel(page, name)
          .getByText(/^Committed [0-9a-f]+ \(\d+ files?\)$/)
          .count(),
      SLOW,
    )
    .toBe(1);
}

async function screenshotThemes(page: Page, stem: string): Promise<void> {
  mkdirSync(artifacts, { recursive: true });
  for (const [label, file] of [
    ["Vorn Light", "light"],
    ["Vorn Dark", "dark"],
  ] as const) {
    await page.keyboard.press("Control+,");
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.getByLabel("Theme").selectOption({ label });
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
    await page.screenshot({ path: join(artifacts, `${stem}-${file}.png`) });
  }
}

describe("the main road", () => {
  const app = vornSuite({
    prefix: "vorn-e2e-road-",
    fakeAgent: "fake-agent-editor",
    prepare: () => {
      git(folders.root, "init", "-q", "--bare", "-b", "main", origin);
      const seed = join(folders.root, "seed");
      git(folders.root, "clone", "-q", origin, seed);
      git(seed, "config", "user.email", "e2e@example.test");
      git(seed, "config", "user.name", "E2E");
      git(seed, "checkout", "-q", "-b", "main");
      writeFileSync(join(seed, "README.md"), "hello\n");
      git(seed, "add", "README.md");
      git(seed, "commit", "-q", "-m", "first");
      git(seed, "push", "-q", "origin", "main");
      git(folders.root, "clone", "-q", origin, repo);
      git(repo, "config", "user.email", "e2e@example.test");
      git(repo, "config", "user.name", "E2E");
      return {
        GIT_AUTHOR_NAME: "E2E",
        GIT_AUTHOR_EMAIL: "e2e@example.test",
        GIT_COMMITTER_NAME: "E2E",
        GIT_COMMITTER_EMAIL: "e2e@example.test",
      };
    },
  });
  const { folders } = app;
  const origin = join(folders.root, "origin.git");
  const repo = join(folders.root, "repo");

  it("opens a workspace, starts agents, commits, merges, merges all, undoes, removes and restores", { timeout: 300_000 }, async () => {
    const { page, errors } = await openInterface(app.browser, app.vorn.url);
    await page.setViewportSize({ width: 1400, height: 900 });
    try {
      await walk(page, errors);
    } catch (e) {
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: join(artifacts, "main-road-failure.png") });
      throw e;
    }
  });

  async function walk(page: Page, errors: string[]): Promise<void> {
    const first = git(repo, "rev-parse", "main");

    // Open the workspace. Selecting it is done by starting in it: its header's "+".
    await openWorkspace(page, repo);
    await page.getByLabel("Workspace repo", { exact: true }).waitFor();

    // First agent: type, see the change, commit, merge.
    const one = await startAgent(page, 0);
    await expect.poll(() => terminalText(page), SLOW).toContain("ready");
    await typeInTerminal(page, "write one.txt from the first agent");
    await expect.poll(() => terminalText(page), SLOW).toContain("wrote:one.txt");

    await rowMenu(page, one, "Changes and git actions");
    let nameNow = await nameOf(page, one);
    await expect.poll(() => changesPanel(page, nameNow).count(), SLOW).toBe(1);
    await page.getByTitle("one.txt", { exact: true }).waitFor(SLOW);
    await commitFromPanel(page, await nameOf(page, one), "first agent's file");

    await changesPanel(page, nameNow).getByRole("button", { name: "Merge", exact: true }).click();
    const merge = page.getByRole("dialog", { name: `Merge ${await nameOf(page, one)}` });
    await merge.getByRole("button", { name: "Merge", exact: true }).click();
    await merge.waitFor({ state: "detached", ...SLOW });
    await expect.poll(() => tree(repo, "main"), SLOW).toContain("one.txt");
    const merged = git(repo, "rev-parse", "main");
    expect(merged).not.toBe(first);

    // Undo asks first; main goes back to where it was.
    nameNow = await nameOf(page, one);
    await changesPanel(page, nameNow).getByRole("button", { name: "Undo merge" }).click();
    const undo = page.getByRole("dialog", { name: `Undo the merge of ${await nameOf(page, one)}?` });
    await expect
      .poll(() => undo.getByText(/If main has not moved since the merge, it is reset to the commit it had before the merge/).count())
      .toBe(1);
    await undo.getByRole("button", { name: "Undo merge" }).click();
    await expect.poll(() => changesPanel(page, nameNow).getByText("Merge undone").count(), SLOW).toBe(1);
    expect(git(repo, "rev-parse", "main")).toBe(first);

    // Second agent with a disjoint edit, committed from its own panel.
    await row(page, one).click();
    const two = await startAgent(page, 1);
    expect(two).not.toBe(one);
    await row(page, two).click();
    await expect.poll(() => terminalText(page), SLOW).toContain("ready");
    await typeInTerminal(page, "write two.txt from the second agent");
    await expect.poll(() => terminalText(page), SLOW).toContain("wrote:two.txt");
    await rowMenu(page, two, "Changes and git actions");
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await page.getByTitle("two.txt", { exact: true }).waitFor(SLOW);
    await commitFromPanel(page, await nameOf(page, two), "second agent's file");

    // Merge all committed, from the workspace's history; it names both agents first.
    await page.getByLabel("Workspace repo", { exact: true }).click({ button: "right" });
    await page.getByRole("menuitem", { name: "History, pull and push" }).click();
    await expect.poll(() => page.getByText(/main → origin\/main · ↑0 ↓0/).count(), SLOW).toBe(1);
    await page.getByRole("button", { name: "Merge all committed" }).click();
    const [nameOne, nameTwo] = [await nameOf(page, one), await nameOf(page, two)];
    const all = page.getByRole("dialog", { name: "Merge 2 committed agents?" });
    await all.getByText(`${nameOne} into main`).waitFor();
    await all.getByText(`${nameTwo} into main`).waitFor();
    await all.getByRole("button", { name: "Merge all" }).click();
    await page.getByText(`Merged ${nameOne}`, { exact: true }).waitFor(SLOW);
    await page.getByText(`Merged ${nameTwo}`, { exact: true }).waitFor(SLOW);
    const onMain = tree(repo, "main");
    expect(onMain).toEqual(expect.arrayContaining(["README.md", "one.txt", "two.txt"]));
    // Only the agents' own files reach the user's branch: nothing of their isolation setup.
    expect(onMain.sort()).toEqual(["README.md", "one.txt", "two.txt"]);
    // The history follows its own action without a Refresh.
    await expect.poll(() => page.getByText(/main → origin\/main · ↑2 ↓0/).count(), SLOW).toBe(1);
    await page.getByLabel("Workspace sync").getByRole("button", { name: "Push", exact: true }).click();
    await expect.poll(() => page.getByText(/main → origin\/main · ↑0 ↓0/).count(), SLOW).toBe(1);
    expect(git(origin, "rev-parse", "main")).toBe(git(repo, "rev-parse", "main"));

    await screenshotThemes(page, "main-road-history");

    // Removing an agent that holds uncommitted work asks, naming it; Cancel keeps it.
    await row(page, one).click();
    await expect.poll(() => terminalText(page), SLOW).toContain("wrote:one.txt");
    await typeInTerminal(page, "write three.txt not yet committed");
    await expect.poll(() => terminalText(page), SLOW).toContain("wrote:three.txt");
    const oneWorktree = one;
    await rowMenu(page, one, "Remove");
    // The agent's title may be inferred again meanwhile, so its name is read off the question.
    let remove = page.getByRole("dialog", { name: /^Remove .+\?$/ });
    await remove.waitFor(SLOW);
    const removedName = (await remove.getByRole("heading").first().textContent())!.replace(/^Remove (.+)\?$/, "$1");
    await remove.getByText("1 uncommitted file: three.txt").waitFor(SLOW);
    await remove.getByRole("button", { name: "Cancel" }).click();
    await remove.waitFor({ state: "detached" });
    expect(existsSync(join(oneWorktree, "three.txt"))).toBe(true);
    await rowMenu(page, one, "Remove");
    remove = page.getByRole("dialog", { name: /^Remove .+\?$/ });
    await remove.getByRole("button", { name: "Remove and delete work" }).click();
    await row(page, one).waitFor({ state: "detached", ...SLOW });
    await expect.poll(() => existsSync(oneWorktree), SLOW).toBe(false);
    // The removed agent leaves the change list too.
    await expect.poll(() => page.getByTestId("agent-changes").getByText(removedName).count(), SLOW).toBe(0);

    // Reload: the running agent is there again with its terminal.
    await page.reload();
    await page.getByTestId("title-bar").waitFor();
    await row(page, two).waitFor(SLOW);
    await expect.poll(() => row(page, two).getByTestId("agent-state").innerText(), SLOW).toMatch(/^(working|ready)$/);
    await row(page, two).click();
    await expect.poll(() => terminalText(page), SLOW).toContain("wrote:two.txt");

    // Stopped, its work stays reviewable: its panel says it is stopped and offers Restart.
    await typeInTerminal(page, "write four.txt after the merge");
    await expect.poll(() => terminalText(page), SLOW).toContain("wrote:four.txt");
    await rowMenu(page, two, "Stop");
    await expect.poll(() => row(page, two).getByTestId("agent-state").innerText(), SLOW).toBe("stopped");
    await rowMenu(page, two, "Changes and git actions");
    const stoppedName = await nameOf(page, two);
    await page.getByText(`${stoppedName} is stopped. Its worktree is kept.`).waitFor(SLOW);
    await page.getByTitle("four.txt", { exact: true }).waitFor(SLOW);
    expect(await page.getByText(/not found/).count()).toBe(0);
    await page
      .getByRole("status")
      .filter({ hasText: `${stoppedName} is stopped` })
      .getByRole("button", { name: "Restart" })
      .click();
    await expect.poll(() => row(page, two).getByTestId("agent-state").innerText(), SLOW).toMatch(/^(working|ready)$/);
    await expect.poll(() => page.getByText(`${stoppedName} is stopped. Its worktree is kept.`).count(), SLOW).toBe(0);

    expect(errors.filter((e) => !/WebGL/i.test(e))).toEqual([]);
    await page.context().close();
  }
});
