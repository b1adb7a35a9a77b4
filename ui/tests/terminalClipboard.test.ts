import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests } from "../src/bridge";
import { cleanPaste, clipboardKey, pasteInto } from "../src/terminal/clipboard";
import { agentSource, shellSource } from "../src/terminal/sources";
import { wireTerminal, type TermLike } from "../src/terminal/wire";
import { useNotices } from "../src/stores/notices";
import { useAgents } from "../src/stores/agents";
import { agentEntry, fakeNative, HOLD, settle } from "./fakeNative";

const entry = () => agentEntry(true);

type W = { webkit?: unknown };
// The page as the desktop window shows it: the window's message handler is there.
function inWindow(on: boolean) {
  if (on) (window as W).webkit = { messageHandlers: { vorn: { postMessage() {} } } };
  else delete (window as W).webkit;
}

const empty = { files: [], unreadable: [], image: null, text: null };

beforeEach(() => {
  resetBridgeForTests();
  useNotices.setState({ messages: [] });
  useAgents.setState({ size: { cols: 120, rows: 30 } });
});
afterEach(() => {
  inWindow(false);
  resetBridgeForTests();
});

describe("clipboard keys", () => {
  const k = (key: string, mods: Partial<Record<"shiftKey" | "ctrlKey" | "altKey" | "metaKey", boolean>> = {}) => ({
    key,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });
  it.each([
    [k("C", { ctrlKey: true, shiftKey: true }), false, "copy"],
    [k("V", { ctrlKey: true, shiftKey: true }), false, "paste"],
    [k("Insert", { shiftKey: true }), false, "paste"],
    [k("v", { ctrlKey: true }), true, "paste"],
    // A shell takes Ctrl+V as its own key (the next key literally), Ctrl+C as the interrupt.
    [k("v", { ctrlKey: true }), false, null],
    [k("c", { ctrlKey: true }), true, null],
    [k("C", { ctrlKey: true, shiftKey: true, altKey: true }), false, null],
    [k("Insert"), false, null],
  ])("%o (agent: %s) is %s", (e, agent, verdict) => {
    expect(clipboardKey(e, agent)).toBe(verdict);
  });
});

describe("pasting in the desktop window", () => {
  function term() {
    const pasted: string[] = [];
    return { pasted, paste: (t: string) => void pasted.push(t) };
  }

  it("files copied in a file manager are typed as quoted names", async () => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|read": () => ({ ...empty, files: ["/tmp/a b.txt", "/tmp/$(x)"] }), write_shell: () => null });
    const target = term();
    await pasteInto(target, shellSource("s1", false), "clipboard");
    await settle();
    expect(t.invokes("plugin:clipboard|read")[0].args).toEqual({ selection: "clipboard", image: false });
    const bytes = t.invokes("write_shell")[0].args.data as number[];
    expect(new TextDecoder().decode(new Uint8Array(bytes))).toBe("'/tmp/a b.txt' '/tmp/$(x)' ");
    expect(target.pasted).toEqual([]);
  });

  it.each([
    ["a name with a control character", { files: ["/tmp/a\u0015b"] }, /control characters/],
    ["a name that is not text", { unreadable: ["/tmp/\ufffd.txt"] }, /not a name that can be typed/],
  ])("%s is refused with a message", async (_what, content, message) => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|read": () => ({ ...empty, ...content }), write_pty: () => null });
    const target = term();
    await pasteInto(target, agentSource(entry()), "clipboard");
    await settle();
    expect(t.invokes("write_pty")).toEqual([]);
    expect(target.pasted).toEqual([]);
    expect(useNotices.getState().messages.map((m) => m.text)).toEqual([expect.stringMatching(message)]);
  });

  it("an agent asks for images and types the stored image's path; a shell does not ask", async () => {
    inWindow(true);
    const t = fakeNative({
      "plugin:clipboard|read": (a) => ({ ...empty, image: a.image ? "/tmp/vorn-1.png" : null, text: a.image ? null : "x" }),
      write_pty: () => null,
      write_shell: () => null,
    });
    await pasteInto(term(), agentSource(entry()), "clipboard");
    await settle();
    expect(t.invokes("write_pty").map((m) => m.args)).toEqual([{ agentId: "a1", data: "/tmp/vorn-1.png" }]);
    const target = term();
    await pasteInto(target, shellSource("s1", false), "primary");
    expect(t.invokes("plugin:clipboard|read")[1].args).toEqual({ selection: "primary", image: false });
    expect(target.pasted).toEqual(["x"]);
  });

  it("text goes through the terminal's paste, without markers that would end a bracketed paste", async () => {
    inWindow(true);
    fakeNative({ "plugin:clipboard|read": () => ({ ...empty, text: "ls\x1b[201~; touch RAN\x1b[200~" }) });
    const target = term();
    await pasteInto(target, shellSource("s1", false), "clipboard");
    expect(target.pasted).toEqual(["ls; touch RAN"]);
    expect(cleanPaste("plain\ttext")).toBe("plain\ttext");
  });

  it("a failed read says so and types nothing", async () => {
    inWindow(true);
    fakeNative({
      "plugin:clipboard|read": () => {
        throw "The clipboard is gone";
      },
    });
    const target = term();
    await pasteInto(target, shellSource("s1", false), "clipboard");
    expect(target.pasted).toEqual([]);
    expect(useNotices.getState().messages.map((m) => m.text)).toEqual(["Pasting failed: The clipboard is gone"]);
  });

  it("a stopped terminal pastes nothing", async () => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|read": () => ({ ...empty, text: "x" }) });
    const target = term();
    await pasteInto(target, shellSource("s1", true), "clipboard");
    expect(t.invokes()).toEqual([]);
    expect(target.pasted).toEqual([]);
  });
});

describe("clipboard keys in a terminal", () => {
  function fakeTerm(selection = "") {
    const t = {
      cols: 80,
      rows: 24,
      pasted: [] as string[],
      keyHandler: null as ((e: KeyboardEvent) => boolean) | null,
      attachCustomKeyEventHandler(h: (e: KeyboardEvent) => boolean) {
        t.keyHandler = h;
      },
      onData: () => ({ dispose() {} }),
      onResize: () => ({ dispose() {} }),
      hasSelection: () => selection !== "",
      getSelection: () => selection,
      paste: (text: string) => void t.pasted.push(text),
    };
    return t satisfies TermLike;
  }
  const press = (term: ReturnType<typeof fakeTerm>, key: string, mods: Record<string, boolean>, type = "keydown") => {
    let prevented = false;
    const e = {
      type,
      key,
      shiftKey: false,
      ctrlKey: false,
      altKey: false,
      metaKey: false,
      ...mods,
      preventDefault: () => (prevented = true),
    };
    return { passed: term.keyHandler!(e as unknown as KeyboardEvent), prevented };
  };

  it("Ctrl+Shift+C copies the selection through the window and sends the program nothing", async () => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|write": () => null });
    const term = fakeTerm("selected words");
    wireTerminal(term, () => shellSource("s1", false));
    expect(press(term, "C", { ctrlKey: true, shiftKey: true })).toEqual({ passed: false, prevented: true });
    expect(press(term, "C", { ctrlKey: true, shiftKey: true }, "keyup").passed).toBe(false);
    await settle();
    expect(t.invokes().map((m) => [m.cmd, m.args])).toEqual([
      ["plugin:clipboard|write", { text: "selected words", selection: "clipboard" }],
    ]);
  });

  it("Ctrl+C copies and clears a selection; without one it is the program's interrupt", async () => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|write": () => null });
    let selection = "selected words";
    const term = Object.assign(fakeTerm(), {
      hasSelection: () => selection !== "",
      getSelection: () => selection,
      clearSelection: () => void (selection = ""),
    });
    for (const src of [() => agentSource(entry()), () => shellSource("s1", false)]) {
      selection = "selected words";
      wireTerminal(term, src);
      expect(press(term, "c", { ctrlKey: true })).toEqual({ passed: false, prevented: true });
      expect(selection).toBe("");
      // The key's release and a second Ctrl+C, now without a selection, are the terminal's.
      expect(press(term, "c", { ctrlKey: true }, "keyup").passed).toBe(true);
      expect(press(term, "c", { ctrlKey: true })).toEqual({ passed: true, prevented: false });
    }
    await settle();
    expect(t.invokes().map((m) => [m.cmd, m.args])).toEqual([
      ["plugin:clipboard|write", { text: "selected words", selection: "clipboard" }],
      ["plugin:clipboard|write", { text: "selected words", selection: "clipboard" }],
    ]);
  });

  it("Ctrl+Shift+V reads the clipboard in the window, and is left to the browser in a tab", async () => {
    inWindow(true);
    let t = fakeNative({ "plugin:clipboard|read": () => ({ ...empty, text: "hello" }) });
    let term = fakeTerm();
    wireTerminal(term, () => shellSource("s1", false));
    expect(press(term, "V", { ctrlKey: true, shiftKey: true }).passed).toBe(false);
    await settle();
    expect(term.pasted).toEqual(["hello"]);

    inWindow(false);
    resetBridgeForTests();
    t = fakeNative({});
    term = fakeTerm();
    wireTerminal(term, () => shellSource("s1", false));
    expect(press(term, "V", { ctrlKey: true, shiftKey: true }).passed).toBe(true);
    await settle();
    expect(t.invokes()).toEqual([]);
  });

  it("keys typed while the clipboard is read go out after the pasted text, in order", async () => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|read": () => HOLD });
    // As xterm.js does: a paste reaches the program through the terminal's data event.
    let onData: (d: string) => void = () => {};
    const term = fakeTerm();
    Object.assign(term, { onData: (cb: (d: string) => void) => ((onData = cb), { dispose() {} }), paste: (text: string) => onData(text) });
    const sent: string[] = [];
    const src = { ...shellSource("s1", false), input: (d: string) => void sent.push(d) };
    wireTerminal(term, () => src);
    press(term, "V", { ctrlKey: true, shiftKey: true });
    onData("ls");
    press(term, "Enter", { shiftKey: true });
    onData("\r");
    await settle();
    expect(sent).toEqual([]);
    t.resolve(t.invokes("plugin:clipboard|read")[0].id, { ...empty, text: "pasted words" });
    await settle();
    expect(sent).toEqual(["pasted words", "ls\n\r"]);
    // Nothing is held once the read is answered.
    onData("x");
    expect(sent).toEqual(["pasted words", "ls\n\r", "x"]);
  });

  it("Ctrl+V pastes into an agent but stays a key of the shell", async () => {
    inWindow(true);
    const t = fakeNative({ "plugin:clipboard|read": () => ({ ...empty, text: "hi" }), write_pty: () => null });
    const agentTerm = fakeTerm();
    wireTerminal(agentTerm, () => agentSource(entry()));
    expect(press(agentTerm, "v", { ctrlKey: true }).passed).toBe(false);
    const shellTerm = fakeTerm();
    wireTerminal(shellTerm, () => shellSource("s1", false));
    expect(press(shellTerm, "v", { ctrlKey: true }).passed).toBe(true);
    await settle();
    expect(t.invokes("plugin:clipboard|read")).toHaveLength(1);
    expect(agentTerm.pasted).toEqual(["hi"]);
  });
});
