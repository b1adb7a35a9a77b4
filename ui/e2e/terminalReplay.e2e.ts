import { describe, expect, it } from "vitest";
import { mkdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { makeRepo, openInterface, openWorkspace, vornSuite } from "./harness";

const artifacts = resolve(fileURLToPath(new URL(".", import.meta.url)), "artifacts");
const SLOW = { timeout: 30_000 };

function terminalText(page: Page): Promise<string> {
  return page.locator("[data-testid=agent-view] .xterm-rows").innerText();
}

describe("an agent's terminal shown again", () => {
  let log = "";
  const app = vornSuite({
    fakeAgent: "fake-agent-query",
    prepare: (f) => {
      makeRepo(repo);
      log = join(f.root, "input.log");
      return { FAKE_AGENT_INPUT_LOG: log };
    },
  });
  const repo = join(app.folders.root, "repo");
  const received = () => readFileSync(log, "latin1");

  // Types a marker and waits until the program has it: everything sent before it has arrived.
  async function sent(page: Page, marker: string): Promise<string> {
    await page.locator("[data-testid=agent-view] .xterm").click();
    await page.keyboard.type(marker);
    await expect.poll(received, SLOW).toContain(marker);
    return received();
  }

  it("never answers the queries of its buffer again, and a restarted program starts on a clean screen", async () => {
    const { page, errors } = await openInterface(app.browser, app.vorn.url);
    await openWorkspace(page, repo);
    await page.getByRole("button", { name: "New agent in repo" }).click();
    const row = page.getByTestId("agent-row");
    await expect.poll(() => terminalText(page), SLOW).toContain("first run asking");
    const first = await sent(page, "A");

    // The page loaded again replays the buffer, queries and all: the program gets only what is typed.
    await page.reload();
    await expect.poll(() => terminalText(page), SLOW).toContain("first run asking");
    const afterReload = await sent(page, "B");
    // Focus reports it asked for itself are its own; no answer to an old query comes again.
    const noFocus = (t: string) => t.replace(/\x1b\[[IO]/g, "");
    expect(noFocus(afterReload)).toBe(noFocus(first) + "B");

    // Clicking the agent already selected keeps its terminal drawn.
    await row.click();
    await page.waitForTimeout(300);
    expect(await terminalText(page)).toContain("first run asking");

    // Stopped and started again: the new program starts on a clean screen, and nothing of the old
    // program's queries or modes (its focus reports) reaches it.
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Stop" }).click();
    await expect.poll(() => row.getByTestId("agent-state").innerText(), SLOW).toBe("stopped");
    // The old program got its own focus reports up to its end; what follows is the new one's.
    const beforeRestart = received();
    expect(noFocus(beforeRestart)).toBe(noFocus(afterReload));
    await row.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Restart" }).click();
    await expect.poll(() => terminalText(page), SLOW).toContain("started again");
    expect(await terminalText(page)).not.toContain("first run asking");
    const afterRestart = await sent(page, "C");
    // No answer to the old program's queries reaches the new one. (A focus-in report can still
    // reach it once after the restart; it is left out of this comparison.)
    expect(noFocus(afterRestart)).toBe(noFocus(beforeRestart) + "C");
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, "terminal-restarted.png") });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
