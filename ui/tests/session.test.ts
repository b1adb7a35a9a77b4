import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { handleCloseRequest } from "../src/closing";
import { installEventListeners } from "../src/boot";
import { lastActivity, useAgents } from "../src/stores/agents";
import { keepEnd, splitText, startSession, useSession } from "../src/stores/session";
import { usePreferences } from "../src/stores/preferences";
import { useUi } from "../src/stores/ui";
import { defaultPreferences } from "../src/api/preferences";
import { agentInfo, fakeNative, HOLD, settle } from "./fakeNative";

function saved(id: string, over: Record<string, unknown> = {}, buffer: string[] = []) {
  return {
    info: agentInfo(id, over),
    pid: 7,
    title: `title ${id}`,
    terminal_buffer: buffer,
    last_activity_at: 1000,
    user_input_history: ["fix it"],
    task_started_at: 900,
  };
}

let stop: (() => void) | null = null;
beforeEach(() => {
  resetBridgeForTests();
  useAgents.setState({ agents: {}, order: [], selectedId: null, pending: {}, failures: [], workspaces: [] });
  useSession.setState({ restored: false, error: null, damage: null });
  useUi.setState({ closing: false });
  usePreferences.setState({ prefs: defaultPreferences(), loaded: true, error: null });
  lastActivity.clear();
});
afterEach(() => {
  stop?.();
  stop = null;
  resetBridgeForTests();
});

describe("saving", () => {
  it("nothing is saved before the saved session was read, so it cannot be overwritten", async () => {
    const t = fakeNative({ get_agents: () => [], restore_session: () => HOLD, persist_session: () => null, get_agent_tail: () => "" });
    stop = startSession(60_000);
    await useSession.getState().persist();
    await settle();
    expect(t.invokes("persist_session")).toEqual([]);
    t.resolve(t.invokes("restore_session")[0].id, {
      agents: [saved("s1", { workspace_path: "/a" }, ["abc"])],
      chains: [],
      saved_at: "x",
      workspace_order: ["/a"],
    });
    await settle();
    await settle();
    await settle();
    const args = t.invokes("persist_session")[0].args;
    expect((args.extraAgents as { info: { id: string } }[]).map((a) => a.info.id)).toEqual(["s1"]);
  });

  it("saves running agents through the maps and the others as whole records", async () => {
    const t = fakeNative({
      get_agents: () => [agentInfo("live1")],
      restore_session: () => ({
        agents: [saved("live1", {}, ["before "]), saved("s1", { workspace_path: "/a" }, ["kept"])],
        chains: [],
        saved_at: "x",
        workspace_order: ["/a"],
      }),
      get_agent_tail: (a) => (a.agentId === "live1" ? "after" : ""),
      persist_session: () => null,
    });
    await useSession.getState().restore();
    lastActivity.set("live1", 4242);
    await useSession.getState().persist();
    const args = t.invokes("persist_session")[0].args;
    expect(args.buffers).toEqual({ live1: ["before after"] });
    expect(args.titles).toEqual({ live1: "title live1" });
    expect(args.lastActivityAt).toEqual({ live1: 4242 });
    // A resumed agent keeps what its saved record held.
    expect(args.userInputHistory).toEqual({ live1: ["fix it"] });
    expect(args.taskStartedAt).toEqual({ live1: 900 });
    expect(args.workspaceOrder).toEqual(["/a", "/repo"]);
    expect(args.extraAgents).toEqual([
      {
        info: { ...agentInfo("s1", { workspace_path: "/a" }), state: { type: "Idle" } },
        pid: null,
        title: "title s1",
        terminal_buffer: ["kept"],
        last_activity_at: 1000,
        user_input_history: ["fix it"],
        task_started_at: 900,
      },
    ]);
  });

  it("a missing session file is no error, a damaged one is shown", async () => {
    fakeNative({
      get_agents: () => [],
      restore_session: () => {
        throw "Session data is stale: No session file found";
      },
    });
    await useSession.getState().restore();
    expect(useSession.getState()).toMatchObject({ restored: true, error: null });
    fakeNative({
      get_agents: () => [],
      restore_session: () => {
        throw "Corrupt session data: Failed to parse session file: missing field `info` at line 3 column 5";
      },
    });
    await useSession.getState().restore();
    expect(useSession.getState().error).toContain("missing field `info`");
  });

  it.each([
    [
      "moved aside whole",
      () => {
        throw "Corrupt session data: Failed to parse session file: EOF while parsing at line 3 column 1. The unreadable file was kept as /d/session.damaged-20261216-120000.json.";
      },
      ["EOF while parsing", "/d/session.damaged-20261216-120000.json"],
      true,
    ],
    [
      "one record of two left out",
      () => ({
        agents: [saved("s1", { workspace_path: "/a" })],
        chains: [],
        saved_at: "x",
        workspace_order: ["/a"],
        damaged: { problems: ["agent 2: unknown variant `NewKind`"], kept_as: "/d/session.damaged-x.json" },
      }),
      ["agent 2: unknown variant `NewKind`", "/d/session.damaged-x.json"],
      true,
    ],
    [
      "could not be moved aside",
      () => {
        throw "Corrupt session data: Failed to read session file: Permission denied It could not be moved aside (Read-only file system) and is left in place.";
      },
      ["Permission denied", "not saved over until you choose"],
      false,
    ],
  ])("a damaged session (%s) is shown until dismissed and saved over only when kept aside", async (_n, reply, shown, saves) => {
    const t = fakeNative({ get_agents: () => [], restore_session: reply, persist_session: () => null, get_agent_tail: () => "" });
    stop = startSession(60_000);
    await settle();
    await settle();
    await settle();
    const damage = useSession.getState().damage;
    for (const text of shown) expect(damage?.text).toContain(text);
    expect(t.invokes("persist_session").length > 0).toBe(saves);
    // A later save does not take the notice away.
    await useSession.getState().persist();
    expect(useSession.getState().damage).toEqual(damage);
    if (!saves) {
      // Only the user's word saves over the file left in place.
      useSession.getState().dismissDamage();
      await useSession.getState().persist();
      expect(t.invokes("persist_session")).toEqual([]);
      await useSession.getState().saveOverDamaged();
      expect(t.invokes("persist_session").length).toBe(1);
    }
  });

  it("the one record that could be read is listed and saved again", async () => {
    const t = fakeNative({
      get_agents: () => [],
      restore_session: () => ({
        agents: [saved("s1", { workspace_path: "/a" })],
        chains: [],
        saved_at: "x",
        workspace_order: ["/a"],
        damaged: { problems: ["agent 2: missing field `info`"], kept_as: "/d/k.json" },
      }),
      persist_session: () => null,
      get_agent_tail: () => "",
    });
    await useSession.getState().restore();
    expect(useAgents.getState().order).toEqual(["s1"]);
    await useSession.getState().persist();
    const args = t.invokes("persist_session")[0].args;
    expect((args.extraAgents as { info: { id: string } }[]).map((a) => a.info.id)).toEqual(["s1"]);
  });

  it("a first start offers the recent workspaces", async () => {
    const prefs = defaultPreferences();
    prefs.recentWorkspaces = ["/r1", "/r2"];
    usePreferences.setState({ prefs });
    fakeNative({
      get_agents: () => [],
      restore_session: () => {
        throw "Session data is stale: No session file found";
      },
    });
    await useSession.getState().restore();
    expect(useAgents.getState().workspaces).toEqual(["/r1", "/r2"]);
  });

  it("a workspace opened or taken off the sidebar is saved at once, so a reload still lists it", async () => {
    const t = fakeNative({
      get_agents: () => [],
      restore_session: () => ({ agents: [], chains: [], saved_at: "x", workspace_order: ["/a"] }),
      persist_session: () => null,
    });
    stop = startSession(60_000);
    await settle();
    await settle();
    const orders = () => t.invokes("persist_session").map((m) => m.args.workspaceOrder);
    const before = orders().length;
    useAgents.getState().addWorkspace("/b");
    await settle();
    await settle();
    expect(orders().slice(before)).toEqual([["/a", "/b"]]);
    useAgents.getState().removeWorkspace("/a");
    await settle();
    await settle();
    expect(orders().slice(before)).toEqual([["/a", "/b"], ["/b"]]);
  });

  it("closing the window saves the session, then stops the agents keeping their worktrees, then exits", async () => {
    const t = fakeNative({
      get_agents: () => [],
      restore_session: () => ({ agents: [], chains: [], saved_at: "x", workspace_order: [] }),
      persist_session: () => null,
      shutdown_agents: () => null,
      exit_app: () => null,
    });
    stop = startSession(60_000);
    await settle();
    await settle();
    const before = t.invokes("persist_session").length;
    await handleCloseRequest();
    const cmds = t.invokes().map((m) => m.cmd);
    expect(t.invokes("persist_session").length).toBe(before + 1);
    expect(cmds.slice(-3)).toEqual(["persist_session", "shutdown_agents", "exit_app"]);
    expect(t.invokes("shutdown_agents")[0].args).toEqual({ preserveWorktrees: true });
  });
});

describe("ending by a signal", () => {
  it.each([
    ["a signal", { signal: "SIGTERM" }, true],
    ["the window's close button", null, false],
  ])("%s with a running agent: saved and exited without a question only for a signal", async (_n, payload, ends) => {
    const t = fakeNative({
      get_agents: () => [agentInfo("live1")],
      restore_session: () => ({ agents: [], chains: [], saved_at: "x", workspace_order: [] }),
      persist_session: () => null,
      get_agent_tail: () => "last words",
      shutdown_agents: () => null,
      exit_app: () => null,
    });
    const off = installEventListeners();
    stop = startSession(60_000);
    await settle();
    await settle();
    const before = t.invokes("persist_session").length;
    t.emit("confirm-close", payload);
    for (let i = 0; i < 5; i++) await settle();
    const cmds = t.invokes().map((m) => m.cmd);
    if (ends) {
      expect(t.invokes("persist_session").length).toBe(before + 1);
      expect(t.invokes("persist_session").at(-1)?.args.buffers).toEqual({ live1: ["last words"] });
      expect(cmds.slice(-3)).toEqual(["persist_session", "shutdown_agents", "exit_app"]);
    } else {
      // The user is asked first: nothing ends yet.
      expect(cmds).not.toContain("exit_app");
      expect(cmds).not.toContain("shutdown_agents");
    }
    off();
  });
});

describe("buffer chunks", () => {
  const smile = "\u{1F600}";
  it.each([
    ["ascii", "abcdefg", 3, ["abc", "def", "g"]],
    ["a character across the cut", "ab" + smile + "cd", 3, ["ab", smile + "c", "d"]],
    ["empty", "", 4, []],
  ])("splitText %s", (_n, text, size, chunks) => {
    const out = splitText(text as string, size as number);
    expect(out).toEqual(chunks);
    expect(out.join("")).toBe(text);
  });

  it("keepEnd never starts inside a character", () => {
    const text = smile + "xy";
    // The last 3 code units start with the second half of the emoji.
    expect(keepEnd(text, 3)).toBe("xy");
    expect(keepEnd(text, 4)).toBe(text);
    expect(keepEnd("abcdef", 2)).toBe("ef");
  });
});
