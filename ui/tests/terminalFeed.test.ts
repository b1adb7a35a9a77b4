import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { chunksInTail, joinSaved, OutputFeed, overlapLength, ChunkedWriter, WRITE_CHUNK } from "../src/terminal/feed";
import { agentSource, attachStream } from "../src/terminal/sources";
import { agentEntry, agentInfo, fakeNative, HOLD, settle } from "./fakeNative";

beforeEach(() => resetBridgeForTests());
afterEach(() => resetBridgeForTests());

describe("chunksInTail", () => {
  it.each([
    ["no chunks", "abc", [], 0],
    ["none of them in the tail", "old", ["new"], 0],
    ["the first in the tail", "old+a", ["+a", "+b"], 1],
    ["both in the tail", "old+a+b", ["+a", "+b"], 2],
    ["a chunk longer than the tail", "x", ["xyz"], 0],
    ["the tail is exactly the chunks", "ab", ["a", "b"], 2],
    ["the second matches alone but not after the first", "old+b", ["+a", "+b"], 0],
  ])("%s", (_name, tail, chunks, expected) => {
    expect(chunksInTail(tail as string, chunks as string[])).toBe(expected);
  });
});

describe("OutputFeed", () => {
  it("holds live output until the buffer is there, then writes only what the buffer lacks", () => {
    const out: string[] = [];
    const feed = new OutputFeed((d) => out.push(d));
    feed.live("two ");
    feed.live("three ");
    expect(out).toEqual([]);
    // The buffer was read after "two " was stored but before "three " was.
    feed.loaded("one two ");
    feed.live("four");
    expect(out.join("")).toBe("one two three four");
  });

  it("writes held output after an empty buffer", () => {
    const out: string[] = [];
    const feed = new OutputFeed((d) => out.push(d));
    feed.live("x");
    feed.loaded("");
    expect(out).toEqual(["x"]);
    expect(feed.loading).toBe(false);
  });
});

describe("ChunkedWriter", () => {
  it("writes a long text in chunks, each only after the previous one was taken", () => {
    const calls: { data: string; done?: () => void }[] = [];
    const w = new ChunkedWriter({ write: (data, done) => calls.push({ data, done }) });
    const long = "a".repeat(WRITE_CHUNK) + "b".repeat(10);
    w.write(long);
    w.write("tail");
    expect(calls.map((c) => c.data.length)).toEqual([WRITE_CHUNK]);
    calls[0].done!();
    expect(calls[1].data).toBe("b".repeat(10));
    calls[1].done!();
    calls[2].done!();
    expect(calls.map((c) => c.data).join("")).toBe(long + "tail");
    expect(calls).toHaveLength(3);
  });
});

describe("ChunkedWriter and replayed content", () => {
  it("tells while a replayed chunk is parsed, and not while live output is", () => {
    const calls: { data: string; done: () => void }[] = [];
    const w = new ChunkedWriter({ write: (data, done) => calls.push({ data, done: done! }) });
    w.write("old", true);
    w.write("new");
    expect(w.replaying).toBe(true);
    calls[0].done();
    expect(calls[1].data).toBe("new");
    expect(w.replaying).toBe(false);
    calls[1].done();
    expect(w.replaying).toBe(false);
  });
});

describe("attachStream", () => {
  it("the live stream after the buffer is neither repeated nor lost", async () => {
    const t = fakeNative({ get_agent_tail: () => HOLD });
    const out: string[] = [];
    const off = attachStream("a1", "agent-output", (d) => out.push(d));
    await settle();
    const tailCall = t.invokes("get_agent_tail")[0];
    expect(tailCall.args).toEqual({ agentId: "a1" });
    t.emit("agent-output", { agent_id: "a1", data: "hello " });
    t.emit("agent-output", { agent_id: "other", data: "NOT MINE" });
    t.emit("agent-output", { agent_id: "a1", data: "world" });
    // The buffer already holds the first live chunk, not the second.
    t.resolve(tailCall.id, "$ start\r\nhello ");
    await settle();
    t.emit("agent-output", { agent_id: "a1", data: "!" });
    expect(out.join("")).toBe("$ start\r\nhello world!");
    off();
    t.emit("agent-output", { agent_id: "a1", data: "after" });
    expect(out.join("")).toBe("$ start\r\nhello world!");
  });

  it("a buffer that answers after the terminal went away is not written", async () => {
    const t = fakeNative({ get_agent_tail: () => HOLD });
    const out: string[] = [];
    const off = attachStream("s1", "shell-output", (d) => out.push(d));
    await settle();
    off();
    t.resolve(t.invokes("get_agent_tail")[0].id, "late");
    await settle();
    expect(out).toEqual([]);
  });
});

describe("agent terminal source", () => {
  it("selects the agent and waits for that before it reads the buffer", async () => {
    const t = fakeNative({ set_selected_agent: () => HOLD, get_agent_tail: () => "tail" });
    const out: string[] = [];
    const entry = {
      info: agentInfo("a1") as never,
      live: true,
      restored: false,
      epoch: 1,
      title: null,
      savedBuffer: "",
      savedFromRunning: false,
      persisted: null,
      busy: null,
      notice: null,
    };
    agentSource(entry).attach((d) => out.push(d));
    await settle();
    expect(t.invokes().map((m) => m.cmd)).toEqual(["set_selected_agent"]);
    t.emit("agent-output", { agent_id: "a1", data: "live" });
    t.resolve(t.invokes("set_selected_agent")[0].id, null);
    await settle();
    await settle();
    expect(t.invokes().map((m) => m.cmd)).toEqual(["set_selected_agent", "get_agent_tail"]);
    expect(out.join("")).toBe("taillive");
  });
});

describe("saved content and the buffer", () => {
  it.each([
    ["no overlap", "abc", "xyz", 0],
    ["the buffer repeats the saved end", "old screen$ ls\r\n", "$ ls\r\nfile\r\n", 6],
    ["the whole buffer is saved already", "aaab", "ab", 2],
    ["a repeated pattern", "abab", "ababx", 4],
    ["empty", "", "x", 0],
  ])("overlapLength: %s", (_n, a, b, n) => {
    expect(overlapLength(a, b)).toBe(n);
  });

  it("shows the part both hold once only when they come from the same program", () => {
    expect(joinSaved("one\r\ntwo\r\n", "two\r\nthree\r\n", true)).toBe("one\r\ntwo\r\nthree\r\n");
    // Another program's output starts on a clean terminal, not over the saved last frame.
    expect(joinSaved("one\r\ntwo\r\n", "two\r\nthree\r\n", false)).toBe("one\r\ntwo\r\n\x1bctwo\r\nthree\r\n");
    expect(joinSaved("one\r\n", "", false)).toBe("one\r\n");
    expect(joinSaved("", "two", false)).toBe("two");
  });

  it.each([
    ["a saved agent started again: the new program starts on a clean terminal", true, false, "saved frame", "\x1bc", "new"],
    ["a saved agent not started: its saved content stays", false, false, "saved frame", "", ""],
    ["the page loaded again while the program runs: no reset", true, true, "saved frame", "", "new"],
  ])("%s", async (_n, live, fromRunning, saved, reset, tail) => {
    fakeNative({ get_agent_tail: () => tail, set_selected_agent: () => null });
    const out: [string, boolean | undefined][] = [];
    const entry = { ...agentEntry(live), savedBuffer: saved, savedFromRunning: fromRunning };
    const off = agentSource(entry).attach((d, replay) => out.push([d, replay]));
    await settle();
    await settle();
    expect(out.map(([d]) => d).join("")).toBe(saved + reset + tail);
    // All of it is replayed content, none of it live.
    expect(out.every(([, replay]) => replay === true)).toBe(true);
    off();
  });

  it("a page loaded again while the agent runs shows its output once", async () => {
    const t = fakeNative({ get_agent_tail: () => "$ make\r\nok\r\n$ " });
    const out: string[] = [];
    const entry = {
      info: agentInfo("a1") as never,
      live: true,
      restored: false,
      epoch: 1,
      title: null,
      savedBuffer: "earlier\r\n$ make\r\n",
      savedFromRunning: true,
      persisted: null,
      busy: null,
      notice: null,
    };
    const off = agentSource(entry).attach((d) => out.push(d));
    await settle();
    expect(out.join("")).toBe("earlier\r\n$ make\r\nok\r\n$ ");
    expect(t.invokes("get_agent_tail")).toHaveLength(1);
    off();
  });
});
