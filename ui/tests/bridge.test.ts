import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  CONNECTION_LOST,
  MemoryTransport,
  bridgeSocketUrl,
  invoke,
  listen,
  ready,
  resetBridgeForTests,
  setTransport,
  webSocketTransport,
} from "../src/bridge";

let t: MemoryTransport;
// Calls a test abandons fail when the transport is reset; that is expected.
const quiet = (p: Promise<unknown>) => void p.catch(() => {});

beforeEach(() => {
  resetBridgeForTests();
  t = new MemoryTransport();
  setTransport(t);
});
afterEach(() => resetBridgeForTests());

describe("invoke", () => {
  it("sends one invoke message per call with positive, distinct ids and default args", () => {
    quiet(invoke("get_agents"));
    quiet(invoke("read_file", { path: "a.txt" }));
    const sent = t.invokes();
    expect(sent).toHaveLength(2);
    expect(sent[0]).toMatchObject({ kind: "invoke", cmd: "get_agents", args: {} });
    expect(sent[1]).toMatchObject({ kind: "invoke", cmd: "read_file", args: { path: "a.txt" } });
    expect(sent[0].id).toBeGreaterThan(0);
    expect(sent[1].id).not.toBe(sent[0].id);
  });

  it("keeps ids unique across transport changes", () => {
    quiet(invoke("a"));
    const first = t.invokes()[0].id;
    const t2 = new MemoryTransport();
    setTransport(t2);
    quiet(invoke("b"));
    expect(t2.invokes()[0].id).not.toBe(first);
  });

  it("matches results to calls by id, in any order", async () => {
    const a = invoke("a");
    const b = invoke("b");
    const [ia, ib] = t.invokes().map((m) => m.id);
    t.resolve(ib, "B");
    t.resolve(ia, { value: 1 });
    await expect(a).resolves.toEqual({ value: 1 });
    await expect(b).resolves.toBe("B");
  });

  it("settles each call once: a second result for the same id changes nothing", async () => {
    const p = invoke("a");
    const id = t.invokes()[0].id;
    t.resolve(id, "first");
    t.fail(id, "late");
    t.resolve(id, "again");
    await expect(p).resolves.toBe("first");
  });

  it.each([
    ["a plain text", "Command nope not found", "Command nope not found"],
    ["an object", { kind: "Io" }, '{"kind":"Io"}'],
    ["no error at all", undefined, "Unknown error"],
  ])("rejects with the error as text for %s", async (_name, error, text) => {
    const p = invoke("nope");
    t.deliver({ kind: "result", id: t.invokes()[0].id, ok: false, error } as never);
    await expect(p).rejects.toBe(text);
  });

  it("accepts results as JSON text as the window transport delivers them", async () => {
    const p = invoke("get_preferences");
    t.deliver(JSON.stringify({ kind: "result", id: t.invokes()[0].id, ok: true, value: { fontSize: 15 } }));
    await expect(p).resolves.toEqual({ fontSize: 15 });
  });

  it("queues calls until the transport opens, then sends them in order", async () => {
    resetBridgeForTests();
    const closed = new MemoryTransport(false);
    setTransport(closed);
    const a = invoke("first");
    const b = invoke("second");
    expect(closed.sent).toEqual([]);
    closed.open();
    expect(closed.invokes().map((m) => m.cmd)).toEqual(["first", "second"]);
    closed.resolve(closed.invokes()[0].id, 1);
    closed.resolve(closed.invokes()[1].id, 2);
    await expect(Promise.all([a, b])).resolves.toEqual([1, 2]);
  });

  it("fails calls in flight when the connection drops, but keeps later calls queued", async () => {
    const inFlight = invoke("slow");
    t.drop();
    await expect(inFlight).rejects.toBe(CONNECTION_LOST);
    const later = invoke("later");
    expect(t.invokes().map((m) => m.cmd)).toEqual(["slow"]);
    t.open();
    expect(t.invokes().map((m) => m.cmd)).toEqual(["slow", "later"]);
    t.resolve(t.invokes()[1].id, "ok");
    await expect(later).resolves.toBe("ok");
  });
});

describe("events", () => {
  it("delivers payloads to every listener of that event only, until unlistened", () => {
    const got: unknown[] = [];
    const other: unknown[] = [];
    const off = listen("agent-output", (p) => got.push(p));
    listen("agent-output", (p) => got.push(["second", p]));
    listen("shell-output", (p) => other.push(p));
    t.emit("agent-output", { id: "x" });
    off();
    t.emit("agent-output", { id: "y" });
    expect(got).toEqual([{ id: "x" }, ["second", { id: "x" }], ["second", { id: "y" }]]);
    expect(other).toEqual([]);
  });

  it("a throwing listener does not stop the others", () => {
    const got: unknown[] = [];
    listen("e", () => {
      throw new Error("boom");
    });
    listen("e", (p) => got.push(p));
    t.emit("e", 7);
    expect(got).toEqual([7]);
  });
});

describe("batches", () => {
  it.each([
    ["as an object", (m: unknown) => m],
    ["as JSON text", (m: unknown) => JSON.stringify(m)],
  ])("unpacks a batch %s into its messages, in order", async (_name, wrap) => {
    const order: string[] = [];
    listen("agent-output", (p) => order.push(`out:${(p as { data: string }).data}`));
    listen("agent-activity", () => order.push("activity"));
    const a = invoke("a").then((v) => order.push(`result:${v}`));
    const b = invoke("b").catch((e) => order.push(`error:${e}`));
    const [ia, ib] = t.invokes().map((m) => m.id);
    t.deliver(
      wrap({
        kind: "batch",
        messages: [
          { kind: "event", event: "agent-activity", payload: { agent_id: "x" } },
          { kind: "event", event: "agent-output", payload: { agent_id: "x", data: "one" } },
          { kind: "result", id: ib, ok: false, error: "nope" },
          { kind: "event", event: "agent-output", payload: { agent_id: "x", data: "two" } },
          { kind: "result", id: ia, ok: true, value: 5 },
        ],
      }) as never,
    );
    // Events are delivered synchronously; the settled calls follow as promise reactions.
    expect(order).toEqual(["activity", "out:one", "out:two"]);
    await Promise.all([a, b]);
    expect(order).toEqual(["activity", "out:one", "out:two", "error:nope", "result:5"]);
  });

  it("skips malformed entries of a batch and still delivers the rest", () => {
    const got: unknown[] = [];
    listen("e", (p) => got.push(p));
    t.deliver({ kind: "batch", messages: [null, 3, { kind: "event", event: "e", payload: 1 }, { kind: "x" }] } as never);
    t.deliver({ kind: "batch", messages: "not a list" } as never);
    expect(got).toEqual([1]);
  });
});

describe("ready", () => {
  it("is sent once, and again after each reconnect", () => {
    ready();
    ready();
    expect(t.sent.filter((m) => m.kind === "ready")).toHaveLength(1);
    t.drop();
    t.open();
    expect(t.sent.filter((m) => m.kind === "ready")).toHaveLength(2);
  });

  it("is posted once by the window's own transport, which opens as it starts", () => {
    resetBridgeForTests();
    const posted: string[] = [];
    const w = window as unknown as { webkit?: unknown };
    w.webkit = { messageHandlers: { vorn: { postMessage: (text: string) => posted.push(text) } } };
    try {
      ready();
      quiet(invoke("get_preferences"));
      expect(posted.map((text) => JSON.parse(text).kind)).toEqual(["ready", "invoke"]);
    } finally {
      resetBridgeForTests();
      delete w.webkit;
    }
  });

  it("is sent when a closed transport opens, before the queued calls", () => {
    resetBridgeForTests();
    const closed = new MemoryTransport(false);
    setTransport(closed);
    quiet(invoke("queued"));
    ready();
    expect(closed.sent).toEqual([]);
    closed.open();
    expect(closed.sent.map((m) => m.kind)).toEqual(["ready", "invoke"]);
  });
});

describe("transports", () => {
  it("builds the socket address on the page's origin and passes the page token", () => {
    const url = bridgeSocketUrl({ protocol: "http:", host: "127.0.0.1:4567", search: "?token=a%2Bb" } as Location);
    expect(url).toBe("ws://127.0.0.1:4567/__bridge?token=a%2Bb");
    expect(bridgeSocketUrl({ protocol: "https:", host: "h", search: "" } as Location)).toBe("wss://h/__bridge");
  });

  it("the socket transport queues until open and reconnects after a close", async () => {
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      sent: string[] = [];
      onopen: (() => void) | null = null;
      onclose: (() => void) | null = null;
      onmessage: ((e: { data: string }) => void) | null = null;
      constructor(public url: string) {
        sockets.push(this);
      }
      send(s: string) {
        this.sent.push(s);
      }
      close() {}
    }
    const { vi } = await import("vitest");
    vi.useFakeTimers();
    try {
      setTransport(webSocketTransport("ws://h/__bridge", (u) => new FakeSocket(u) as unknown as WebSocket));
      const p = invoke("get_agents");
      expect(sockets).toHaveLength(1);
      expect(sockets[0].sent).toEqual([]);
      sockets[0].onopen!();
      const msg = JSON.parse(sockets[0].sent[0]);
      expect(msg).toMatchObject({ kind: "invoke", cmd: "get_agents" });
      sockets[0].onmessage!({ data: JSON.stringify({ kind: "result", id: msg.id, ok: true, value: [] }) });
      await expect(p).resolves.toEqual([]);
      sockets[0].onclose!();
      vi.runOnlyPendingTimers();
      expect(sockets).toHaveLength(2);
      expect(sockets[1].url).toBe("ws://h/__bridge");
    } finally {
      vi.useRealTimers();
    }
  });
});
