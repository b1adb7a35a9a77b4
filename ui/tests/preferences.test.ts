import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { MemoryTransport, resetBridgeForTests, setTransport, type PageMessage } from "../src/bridge";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences, normalizePreferences } from "../src/api/preferences";

// A native side that keeps preferences in memory like the real file store.
function fakeNative(initial: unknown) {
  let stored: unknown = initial;
  const t = new MemoryTransport();
  t.onSend = (msg: PageMessage, tr) => {
    if (msg.kind !== "invoke") return;
    if (msg.cmd === "get_preferences") tr.resolve(msg.id, stored === undefined ? defaultPreferences() : stored);
    else if (msg.cmd === "save_preferences") {
      stored = JSON.parse(JSON.stringify(msg.args.preferences));
      tr.resolve(msg.id, null);
    } else tr.fail(msg.id, `Command ${msg.cmd} not found`);
  };
  return { t, stored: () => stored };
}

beforeEach(() => {
  resetBridgeForTests();
  usePreferences.setState({ prefs: defaultPreferences(), loaded: false, error: null });
  document.documentElement.className = "";
});
afterEach(() => resetBridgeForTests());

describe("preferences store", () => {
  it("round-trips a change through save and a fresh load, keeping unknown keys", async () => {
    const native = fakeNative({ fontSize: 15, futureKey: { a: 1 } });
    setTransport(native.t);
    await usePreferences.getState().load();
    expect(usePreferences.getState().prefs.fontSize).toBe(15);
    expect(usePreferences.getState().prefs.theme).toBe("dark");

    await usePreferences.getState().setTheme("nord");
    const saved = native.stored() as Record<string, unknown>;
    expect(saved.theme).toBe("nord");
    expect(saved.fontSize).toBe(15);
    expect(saved.futureKey).toEqual({ a: 1 });
    expect(Object.keys(defaultPreferences()).every((k) => k in saved)).toBe(true);

    usePreferences.setState({ prefs: defaultPreferences(), loaded: false });
    await usePreferences.getState().load();
    expect(usePreferences.getState().prefs.theme).toBe("nord");
    expect(document.documentElement.classList.contains("theme-nord")).toBe(true);
  });

  it("clamps the font size and applies it to the page", async () => {
    const native = fakeNative(undefined);
    setTransport(native.t);
    await usePreferences.getState().load();
    await usePreferences.getState().setFontSize(100);
    expect((native.stored() as { fontSize: number }).fontSize).toBe(24);
    expect(document.documentElement.style.getPropertyValue("--app-font-size")).toBe("24px");
  });

  it("keeps working with defaults when loading fails, and reports the error text", async () => {
    const t = new MemoryTransport();
    t.onSend = (m, tr) => m.kind === "invoke" && tr.fail(m.id, "Could not determine app config directory");
    setTransport(t);
    await usePreferences.getState().load();
    const s = usePreferences.getState();
    expect(s.loaded).toBe(true);
    expect(s.error).toBe("Could not determine app config directory");
    expect(s.prefs).toEqual(defaultPreferences());
  });

  it("surfaces a failed save as the native text", async () => {
    const t = new MemoryTransport();
    t.onSend = (m, tr) => m.kind === "invoke" && tr.fail(m.id, "Permission denied (os error 13)");
    setTransport(t);
    await expect(usePreferences.getState().setTheme("nord")).rejects.toBe("Permission denied (os error 13)");
    expect(usePreferences.getState().error).toBe("Permission denied (os error 13)");
  });
});

describe("normalizePreferences", () => {
  it.each([
    ["an array", [1, 2]],
    ["a number", 3],
    ["null", null],
  ])("falls back to the defaults for %s", (_n, stored) => {
    expect(normalizePreferences(stored)).toEqual(defaultPreferences());
  });

  it("fills missing nested keys and wrong kinds without dropping stored ones", () => {
    const p = normalizePreferences({
      fontSize: "big",
      agentDefaults: { workspace: "/w" },
      agentExtraArgs: { Codex: "--full-auto" },
    });
    expect(p.fontSize).toBe(13);
    expect(p.agentDefaults).toEqual({ workspace: "/w", model: "claude", agentType: "ClaudeCode" });
    expect(p.agentExtraArgs).toEqual({ ClaudeCode: null, Codex: "--full-auto", KimiCode: null });
  });
});
