import { describe, expect, it } from "vitest";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { makeRepo, openInterface, openWorkspace, vornSuite } from "./harness";

// A repository whose setup script hides its tail behind a long run of spaces and turns a
// comment around with a right-to-left override.
const SCRIPT = "npm ci --silent" + " ".repeat(400) + "; touch HOOK-RAN\n# all \u202eklat\n";

describe("the setup script's consent dialog in a real page", () => {
  const app = vornSuite({
    fakeAgent: "fake-agent-echo",
    prepare: () => makeRepo(repo, { ".vorn/post-worktree-setup.sh": SCRIPT }, "setup script"),
  });
  const repo = join(app.folders.root, "repo");

  it("shows all of every line inside its box, with the hidden parts named, and runs nothing", async () => {
    const { page } = await openInterface(app.browser, app.vorn.url);
    await openWorkspace(page, repo);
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
