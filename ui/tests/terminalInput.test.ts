import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { classifyKey } from "../src/terminal/keys";
import { pathInput, pathsFromUriList, quotePath, typedPaths } from "../src/terminal/dropPaste";
import { useNotices } from "../src/stores/notices";
import { agentSource, shellSource, type TerminalSource } from "../src/terminal/sources";
import { wireDropPaste, wireTerminal, type TermLike } from "../src/terminal/wire";
import { useAgents } from "../src/stores/agents";
import { agentEntry, fakeNative, settle } from "./fakeNative";

function fakeTerm() {
  const t = {
    cols: 80,
    rows: 24,
    keyHandler: null as ((e: KeyboardEvent) => boolean) | null,
    dataCb: null as ((d: string) => void) | null,
    resizeCb: null as ((s: { cols: number; rows: number }) => void) | null,
    attachCustomKeyEventHandler(h: (e: KeyboardEvent) => boolean) {
      t.keyHandler = h;
    },
    onData(cb: (d: string) => void) {
      t.dataCb = cb;
      return { dispose: () => (t.dataCb = null) };
    },
    onResize(cb: (s: { cols: number; rows: number }) => void) {
      t.resizeCb = cb;
      return { dispose: () => (t.resizeCb = null) };
    },
  };
  return t satisfies TermLike;
}

function key(type: string, k: string, mods: Partial<KeyboardEvent> = {}) {
  let prevented = false;
  const e = {
    type,
    key: k,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
    preventDefault: () => (prevented = true),
  } as unknown as KeyboardEvent;
  return { e, prevented: () => prevented };
}

const entry = agentEntry;

const handlers = {
  write_pty: () => null,
  resize_pty: () => null,
  write_shell: () => null,
  resize_shell: () => null,
  save_clipboard_image: () => "/tmp/vorn-1234.png",
};

beforeEach(() => {
  resetBridgeForTests();
  useAgents.setState({ size: { cols: 120, rows: 30 } });
});
afterEach(() => resetBridgeForTests());

describe("classifyKey", () => {
  it.each([
    ["keydown", "Enter", { shiftKey: true }, "newline"],
    ["keypress", "Enter", { shiftKey: true }, "swallow"],
    ["keyup", "Enter", { shiftKey: true }, "swallow"],
    ["keydown", "Enter", {}, "pass"],
    ["keydown", "Enter", { shiftKey: true, ctrlKey: true }, "pass"],
    ["keydown", "a", { shiftKey: true }, "pass"],
  ])("%s %s %o", (type, k, mods, verdict) => {
    expect(classifyKey({ type, key: k, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...mods })).toBe(verdict);
  });
});

describe("agent terminal input", () => {
  it("Shift+Enter sends one line feed and nothing else reaches the terminal's own handling", async () => {
    const t = fakeNative(handlers);
    const term = fakeTerm();
    const src = agentSource(entry(true));
    wireTerminal(term, () => src);
    const down = key("keydown", "Enter", { shiftKey: true });
    expect(term.keyHandler!(down.e)).toBe(false);
    expect(down.prevented()).toBe(true);
    expect(term.keyHandler!(key("keypress", "Enter", { shiftKey: true }).e)).toBe(false);
    expect(term.keyHandler!(key("keyup", "Enter", { shiftKey: true }).e)).toBe(false);
    // Plain Enter is the terminal's: it sends a carriage return through onData.
    expect(term.keyHandler!(key("keydown", "Enter").e)).toBe(true);
    await settle();
    expect(t.invokes("write_pty").map((m) => m.args)).toEqual([{ agentId: "a1", data: "\n" }]);
  });

  it("typed text and size changes go to the agent's terminal", async () => {
    const t = fakeNative(handlers);
    const term = fakeTerm();
    const src = agentSource(entry(true));
    wireTerminal(term, () => src);
    term.dataCb!("ls\r");
    term.resizeCb!({ cols: 100, rows: 40 });
    await settle();
    expect(t.invokes("write_pty")[0].args).toEqual({ agentId: "a1", data: "ls\r" });
    expect(t.invokes("resize_pty")[0].args).toEqual({ agentId: "a1", cols: 100, rows: 40 });
    // New agents start with the size the terminal has.
    expect(useAgents.getState().size).toEqual({ cols: 100, rows: 40 });
  });

  it("the size goes to the process once per change", async () => {
    const t = fakeNative(handlers);
    const term = fakeTerm();
    const src = agentSource(entry(true));
    const wiring = wireTerminal(term, () => src);
    wiring.announceSize();
    term.resizeCb!({ cols: 80, rows: 24 });
    term.resizeCb!({ cols: 81, rows: 24 });
    await settle();
    expect(t.invokes("resize_pty").map((m) => [m.args.cols, m.args.rows])).toEqual([
      [80, 24],
      [81, 24],
    ]);
  });

  it("an agent that does not run takes no input", async () => {
    const t = fakeNative(handlers);
    const term = fakeTerm();
    const src = agentSource(entry(false));
    wireTerminal(term, () => src);
    term.keyHandler!(key("keydown", "Enter", { shiftKey: true }).e);
    term.dataCb!("x");
    term.resizeCb!({ cols: 90, rows: 20 });
    await settle();
    expect(t.invokes()).toEqual([]);
  });

  it("shell input travels as UTF-8 bytes", async () => {
    const t = fakeNative(handlers);
    const term = fakeTerm();
    const src = shellSource("s1", false);
    wireTerminal(term, () => src);
    term.dataCb!("é\r");
    await settle();
    expect(t.invokes("write_shell")[0].args).toEqual({ shellId: "s1", data: [0xc3, 0xa9, 0x0d] });
  });
});

// Drops a URI list on a wired terminal element; the event, to see whether it was taken.
function dropOn(src: TerminalSource, uriList: string): Event {
  const el = document.createElement("div");
  wireDropPaste(el, () => src);
  const ev = new Event("drop", { bubbles: true, cancelable: true });
  const data: Record<string, string> = { "text/uri-list": uriList };
  Object.defineProperty(ev, "dataTransfer", { value: { getData: (k: string) => data[k] ?? "" } });
  el.dispatchEvent(ev);
  return ev;
}

describe("pasting and dropping", () => {
  function pasteEvent(items: { kind: string; type: string; getAsFile(): File | null }[]) {
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(ev, "clipboardData", { value: { items } });
    return ev;
  }

  it("a pasted image is saved and its path typed", async () => {
    const t = fakeNative(handlers);
    const el = document.createElement("div");
    const src: TerminalSource = agentSource(entry(true));
    wireDropPaste(el, () => src);
    const file = new File([new Uint8Array([137, 80, 78, 71])], "x.png", { type: "image/png" });
    const ev = pasteEvent([{ kind: "file", type: "image/png", getAsFile: () => file }]);
    el.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
    await settle();
    await settle();
    expect(t.invokes("save_clipboard_image")[0].args).toEqual({ data: [137, 80, 78, 71] });
    await settle();
    expect(t.invokes("write_pty").map((m) => m.args)).toEqual([{ agentId: "a1", data: "/tmp/vorn-1234.png" }]);
  });

  it("pasted text is left to the terminal", async () => {
    const t = fakeNative(handlers);
    const el = document.createElement("div");
    const src = agentSource(entry(true));
    wireDropPaste(el, () => src);
    const ev = pasteEvent([{ kind: "string", type: "text/plain", getAsFile: () => null }]);
    el.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(false);
    await settle();
    expect(t.invokes()).toEqual([]);
  });

  it("dropped files type their paths, quoted where needed", async () => {
    const t = fakeNative(handlers);
    const ev = dropOn(agentSource(entry(true)), "file:///tmp/a%20b.txt\r\nfile:///home/me/c.ts\r\n");
    expect(ev.defaultPrevented).toBe(true);
    await settle();
    expect(t.invokes("write_pty")[0].args).toEqual({ agentId: "a1", data: "'/tmp/a b.txt' /home/me/c.ts " });
  });

  it.each([
    ["# comment\r\nfile:///x/y", ["/x/y"]],
    ["https://example.com/a", []],
    ["file://otherhost/x", []],
    ["file://localhost/x%C3%A9", ["/xé"]],
    ["not a url", []],
  ])("uri list %j", (list, paths) => {
    expect(pathsFromUriList(list)).toEqual(paths);
  });

  it.each([
    ["/tmp/plain-file_1.txt", "/tmp/plain-file_1.txt"],
    ["/tmp/it's here", "'/tmp/it'\\''s here'"],
    ["/tmp/$HOME", "'/tmp/$HOME'"],
  ])("quotes %s", (path, quoted) => {
    expect(quotePath(path)).toBe(quoted);
  });

  it("types nothing for no paths", () => {
    expect(typedPaths([])).toBe("");
  });
});

describe("a dropped or pasted name is only a name", () => {
  // The bytes a shell sees for the typed text, and what it is left with as one word.
  it.each([
    ["/tmp/report;touch RAN.txt", "'/tmp/report;touch RAN.txt' "],
    ["/tmp/$(touch RAN)", "'/tmp/$(touch RAN)' "],
    ["/tmp/`touch RAN`", "'/tmp/`touch RAN`' "],
    ["/tmp/a'b", "'/tmp/a'\\''b' "],
    ["/tmp/-rf *", "'/tmp/-rf *' "],
    ["/tmp/é ü", "'/tmp/é ü' "],
  ])("%j is typed as one quoted word", (name, typed) => {
    expect(pathInput([name])).toEqual({ text: typed });
  });

  it.each([
    ["/tmp/report\x15cd;touch DROP-RAN\r.txt"],
    ["/tmp/a\nrm -rf ~"],
    ["/tmp/\x1b[201~x"],
    ["/tmp/x\x03"],
    ["/tmp/tab\there"],
    ["/tmp/del\x7f"],
    ["/tmp/c1\u009b31m"],
  ])("%j is refused, with the name shown readably", (name) => {
    const r = pathInput(["/tmp/fine.txt", name]);
    expect("text" in r).toBe(false);
    const msg = (r as { refused: string }).refused;
    expect(msg).toMatch(/control characters/);
    expect(msg).not.toMatch(/[\u0000-\u001f\u007f-\u009f]/);
    expect(msg).toContain(name.replace(/[\u0000-\u001f\u007f-\u009f]/g, (c) => "\\x" + c.charCodeAt(0).toString(16).padStart(2, "0")));
  });

  it.each([
    ["a shell", () => shellSource("s1", false), "write_shell"],
    ["an agent", () => agentSource(entry(true)), "write_pty"],
  ])("a drop on %s terminal holding a hostile name types nothing and says why", async (_what, make, command) => {
    const t = fakeNative(handlers);
    useNotices.setState({ messages: [] });
    const ev = dropOn(make(), "file:///tmp/report%15cd%3Btouch%20DROP-RAN%0D.txt\r\n");
    expect(ev.defaultPrevented).toBe(true);
    await settle();
    expect(t.invokes(command)).toEqual([]);
    expect(useNotices.getState().messages.map((m) => m.text)).toEqual([
      "Nothing was typed: the name /tmp/report\\x15cd;touch DROP-RAN\\x0d.txt holds control characters, which the terminal would take as keys.",
    ]);
  });
});
