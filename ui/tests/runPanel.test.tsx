import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { resetBridgeForTests } from "../src/bridge";
import { fakeNative, flush, type Handler } from "./nativeFake";
import { browsableUrl, extractUrls, resetRunForTests, startRunEvents, stripEscapes, useRun, type RunTarget } from "../src/stores/run";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { RunPanel, targetFromParams } from "../src/panels/run/RunPanel";

const agentTarget: RunTarget = { key: "agent:a1", cwd: "/repo/.worktrees/vorn/otter", workspacePath: "/repo", label: "otter" };
const project = {
  scripts: [
    { name: "dev", command: "npm run dev" },
    { name: "build", command: "npm run build" },
  ],
  project_type: "node",
};

let stop: () => void;
beforeEach(() => {
  resetBridgeForTests();
  resetRunForTests();
  usePreferences.setState({ prefs: { ...defaultPreferences(), autoOpenRunUrl: false }, loaded: true, error: null });
  stop = startRunEvents();
});
afterEach(() => {
  stop();
  cleanup();
  resetBridgeForTests();
});

function native(extra: Record<string, Handler> = {}) {
  let shells = 0;
  return fakeNative({
    detect_project: () => project,
    check_port: () => ({ available: true, pid: null }),
    spawn_shell: () => ({ shell_id: `sh${++shells}` }),
    write_shell: () => null,
    kill_shell: () => null,
    save_preferences: () => null,
    "plugin:opener|open_url": () => null,
    ...extra,
  });
}

const session = () => useRun.getState().sessions[agentTarget.key];
const decode = (bytes: unknown) => new TextDecoder().decode(new Uint8Array(bytes as number[]));

describe("addresses in a server's output", () => {
  it.each([
    ["  ➜  Local:   \x1b[36mhttp://localhost:\x1b[1m5173\x1b[22m/\x1b[39m", ["http://localhost:5173/"]],
    ["Listening on http://127.0.0.1:3000, and https://example.test/app.", ["http://127.0.0.1:3000", "https://example.test/app"]],
    ["(see http://[::1]:8080/x) http://[::1]:8080/x", ["http://[::1]:8080/x"]],
    ["no address here: localhost:3000", []],
  ])("%j", (line, urls) => {
    expect(extractUrls(line)).toEqual(urls);
  });

  it("opens servers bound to every address through localhost", () => {
    expect(browsableUrl("http://0.0.0.0:4000/")).toBe("http://localhost:4000/");
    expect(browsableUrl("http://[::]:4000")).toBe("http://localhost:4000");
    expect(browsableUrl("http://0.0.0.0.nip.io/")).toBe("http://0.0.0.0.nip.io/");
  });

  it("strips colour and title sequences", () => {
    expect(stripEscapes("\x1b]0;title\x07\x1b[1;32mok\x1b[0m")).toBe("ok");
  });
});

describe("run store", () => {
  it("runs the chosen script in a shell in the target folder and remembers it", async () => {
    const t = native();
    await useRun.getState().detect(agentTarget);
    expect(t.invokes("detect_project")[0].args).toEqual({ worktreePath: "/repo/.worktrees/vorn/otter" });
    expect(session().script).toBe("dev");
    expect(await useRun.getState().start(agentTarget.key, "build")).toBe(true);
    expect(t.invokes("spawn_shell")[0].args).toEqual({ cwd: "/repo/.worktrees/vorn/otter" });
    const w = t.invokes("write_shell")[0].args;
    expect(w.shellId).toBe("sh1");
    expect(decode(w.data)).toBe("npm run build\r");
    expect(session().status).toBe("running");
    await flush();
    expect(usePreferences.getState().prefs.lastRunCommands).toEqual({ "/repo/.worktrees/vorn/otter": "build" });

    // A second start while running does nothing.
    expect(await useRun.getState().start(agentTarget.key, "dev")).toBe(false);
    expect(t.invokes("spawn_shell")).toHaveLength(1);
  });

  it("preselects the script run last in this folder", async () => {
    native();
    usePreferences.setState({ prefs: { ...usePreferences.getState().prefs, lastRunCommands: { [agentTarget.cwd]: "build" } } });
    await useRun.getState().detect(agentTarget);
    expect(session().script).toBe("build");
  });

  it("restart kills the old shell and starts the same script in a new one", async () => {
    const t = native();
    await useRun.getState().detect(agentTarget);
    await useRun.getState().start(agentTarget.key, "dev");
    expect(await useRun.getState().restart(agentTarget.key)).toBe(true);
    expect(t.invokes("kill_shell")[0].args).toEqual({ shellId: "sh1" });
    expect(session().shellId).toBe("sh2");
    expect(decode(t.invokes("write_shell")[1].args.data)).toBe("npm run dev\r");
  });

  it("warns when the base port is taken but still starts", async () => {
    const t = native({ check_port: () => ({ available: false, pid: null }) });
    await useRun.getState().detect(agentTarget);
    await useRun.getState().start(agentTarget.key, "dev");
    expect(t.invokes("check_port")[0].args).toEqual({ port: 5173 });
    expect(session().notice).toContain("Port 5173 is already in use");
    expect(session().status).toBe("running");
  });

  it("finds an address split across chunks once, whole, and opens it once when asked to", async () => {
    usePreferences.setState({ prefs: { ...usePreferences.getState().prefs, autoOpenRunUrl: true } });
    const t = native();
    await useRun.getState().detect(agentTarget);
    await useRun.getState().start(agentTarget.key, "dev");
    t.emit("shell-output", { agent_id: "sh1", data: "ready\r\n  Local: http://0.0.0.0:51" });
    expect(session().urls).toEqual([]);
    t.emit("shell-output", { agent_id: "sh1", data: "73/\r\n  again http://0.0.0.0:5173/\r\n" });
    t.emit("shell-output", { agent_id: "other-shell", data: "http://localhost:9999/\n" });
    expect(session().urls).toEqual(["http://0.0.0.0:5173/"]);
    expect(session().output).toEqual(["ready", "  Local: http://0.0.0.0:5173/", "  again http://0.0.0.0:5173/"]);
    const opened = t.invokes("plugin:opener|open_url");
    expect(opened).toHaveLength(1);
    expect(opened[0].args).toEqual({ url: "http://localhost:5173/" });
  });

  it("a chip whose port is free reports that nothing listens instead of opening", async () => {
    let free = true;
    const t = native({ check_port: () => ({ available: free, pid: null }) });
    await useRun.getState().detect(agentTarget);
    await useRun.getState().openChip(agentTarget.key, "http://localhost:3000/");
    expect(t.invokes("check_port").at(-1)!.args).toEqual({ port: 3000 });
    expect(t.invokes("plugin:opener|open_url")).toHaveLength(0);
    expect(session().notice).toBe("Nothing is listening on port 3000.");
    free = false;
    await useRun.getState().openChip(agentTarget.key, "http://localhost:3000/");
    expect(t.invokes("plugin:opener|open_url")).toHaveLength(1);
  });

  it("the shell's end marks the run exited and keeps the unfinished last line", async () => {
    const t = native();
    await useRun.getState().detect(agentTarget);
    await useRun.getState().start(agentTarget.key, "dev");
    t.emit("shell-output", { agent_id: "sh1", data: "Error: boom" });
    t.emit("shell-exited", { id: "sh1", name: "Shell" });
    expect(session()).toMatchObject({ status: "exited", shellId: null, output: ["Error: boom"] });
  });

  it("asks about missing files only for a worktree with a workspace and links the one chosen", async () => {
    const hit = {
      rel_path: "data/tiles.pmtiles",
      source_rel: "data/tiles.pmtiles",
      source_abs: "/repo/data/tiles.pmtiles",
      from_pattern: "node",
      is_dir: false,
    };
    const t = native({ match_asset_errors: () => [hit], install_asset_link: () => "symlink" });
    await useRun.getState().detect(agentTarget);
    await useRun.getState().start(agentTarget.key, "dev");
    t.emit("shell-output", { agent_id: "sh1", data: "compiling\n" });
    await flush();
    expect(t.invokes("match_asset_errors")).toHaveLength(0);
    t.emit("shell-output", { agent_id: "sh1", data: "Error: ENOENT: no such file or directory, open 'data/tiles.pmtiles'\n" });
    await flush();
    expect(t.invokes("match_asset_errors")[0].args).toEqual({
      stderr: "Error: ENOENT: no such file or directory, open 'data/tiles.pmtiles'",
      worktreePath: agentTarget.cwd,
      sourcePath: "/repo",
    });
    // The same file named again is offered once.
    t.emit("shell-output", { agent_id: "sh1", data: "ENOENT: no such file or directory, open 'data/tiles.pmtiles'\n" });
    await flush();
    expect(session().missing).toEqual([hit]);

    expect(await useRun.getState().linkMissing(agentTarget.key, hit)).toBe("symlink");
    expect(t.invokes("install_asset_link")[0].args).toEqual({
      worktreePath: agentTarget.cwd,
      sourcePath: "/repo",
      sourceRel: "data/tiles.pmtiles",
      isDir: false,
    });
    expect(session().missing).toEqual([]);
    expect(session().linked).toEqual({ "data/tiles.pmtiles": "symlink" });

    const ws: RunTarget = { key: "workspace:/repo", cwd: "/repo", workspacePath: null, label: "repo" };
    await useRun.getState().detect(ws);
    await useRun.getState().start(ws.key, "dev");
    t.emit("shell-output", { agent_id: "sh2", data: "ENOENT: no such file or directory, open 'x'\n" });
    await flush();
    // Only the agent's two error lines were matched; a workspace has nothing to link from.
    expect(t.invokes("match_asset_errors")).toHaveLength(2);
  });
});

describe("run panel", () => {
  it("reads its target from the panel parameters", () => {
    expect(targetFromParams({ agentId: "a1", worktreePath: "/wt", workspacePath: "/repo" })).toMatchObject({
      key: "agent:a1",
      cwd: "/wt",
      workspacePath: "/repo",
    });
    expect(targetFromParams({ workspacePath: "/srv/repo" })).toMatchObject({
      key: "workspace:/srv/repo",
      cwd: "/srv/repo",
      workspacePath: null,
      label: "repo",
    });
    expect(targetFromParams({ agentId: "a1" })).toBeNull();
    expect(targetFromParams(undefined)).toBeNull();
  });

  it("lists the scripts, runs the chosen one, shows address chips and the missing-file prompt", async () => {
    const hit = { rel_path: "db.sqlite", source_rel: "db.sqlite", source_abs: "/repo/db.sqlite", from_pattern: "sqlite", is_dir: false };
    const t = native({ match_asset_errors: () => [hit], install_asset_link: () => "copy" });
    render(<RunPanel params={{ agentId: "a1", worktreePath: agentTarget.cwd, workspacePath: "/repo", label: "otter" }} />);
    await act(flush);
    const select = screen.getByLabelText("Script") as HTMLSelectElement;
    expect([...select.options].map((o) => o.value)).toEqual(["dev", "build"]);
    fireEvent.change(select, { target: { value: "build" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Run" }));
      await flush();
    });
    expect(decode(t.invokes("write_shell")[0].args.data)).toBe("npm run build\r");
    await act(async () => {
      t.emit("shell-output", { agent_id: "sh1", data: "Local: http://localhost:4321/\nunable to open database file: db.sqlite\n" });
      await flush();
    });
    expect(screen.getByTestId("url-chip").textContent).toBe("http://localhost:4321/");
    expect(screen.getByTestId("missing-asset").textContent).toContain("db.sqlite");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Link from workspace" }));
      await flush();
    });
    expect(screen.queryByTestId("missing-asset")).toBeNull();
    expect(screen.getByText(/Copied db.sqlite/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
  });
});
