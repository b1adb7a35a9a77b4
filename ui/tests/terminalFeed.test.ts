import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { chunksInTail, OutputFeed, PieceWriter, WRITE_PIECE } from "../src/terminal/feed";
import { attachStream } from "../src/terminal/sources";
import { fakeNative, HOLD, settle } from "./fakeNative";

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

describe("PieceWriter", () => {
  it("writes a long text in pieces, each only after the previous one was taken", () => {
    const calls: { data: string; done?: () => void }[] = [];
    const w = new PieceWriter({ write: (data, done) => calls.push({ data, done }) });
    const long = "a".repeat(WRITE_PIECE) + "b".repeat(10);
    w.write(long);
    w.write("tail");
    expect(calls.map((c) => c.data.length)).toEqual([WRITE_PIECE]);
    calls[0].done!();
    expect(calls[1].data).toBe("b".repeat(10));
    calls[1].done!();
    calls[2].done!();
    expect(calls.map((c) => c.data).join("")).toBe(long + "tail");
    expect(calls).toHaveLength(3);
  });
});

describe("attachStream", () => {
  it("the live stream after the buffer is neither repeated nor lost", async () => {
    const t = fakeNative({ get_agent_tail: () => HOLD });
    const out: string[] = [];
    const off = attachStream("a1", "agent-output", (d) => out.push(d));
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
    off();
    t.resolve(t.invokes("get_agent_tail")[0].id, "late");
    await settle();
    expect(out).toEqual([]);
  });
});
