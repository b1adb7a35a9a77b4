import { describe, expect, it } from "vitest";
import { matchShortcut, parseChord, type KeyLike } from "../src/shortcuts";
import { actionMenuItems } from "../src/workbenchActions";
import { usePreferences } from "../src/stores/preferences";
import { defaultPreferences } from "../src/api/preferences";
import { RELEASE_NOTES } from "../src/releaseNotes";
import { APP_VERSION } from "../src/version";
import { filterCommands } from "../src/palette";

const key = (k: Partial<KeyLike>): KeyLike => ({ key: "", ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...k });

describe("shortcuts", () => {
  it.each([
    ["Ctrl+K", key({ key: "k", code: "KeyK", ctrlKey: true }), false, "palette"],
    ["Cmd+K on macOS", key({ key: "k", code: "KeyK", metaKey: true }), true, "palette"],
    ["Ctrl+K on macOS is not the palette", key({ key: "k", code: "KeyK", ctrlKey: true }), true, null],
    ["Ctrl+Shift+Z", key({ key: "Z", code: "KeyZ", ctrlKey: true, shiftKey: true }), false, "zen"],
    ["Ctrl+Z alone", key({ key: "z", code: "KeyZ", ctrlKey: true }), false, null],
    ["Ctrl+N", key({ key: "n", code: "KeyN", ctrlKey: true }), false, "newAgent"],
    ["Ctrl+2", key({ key: "2", code: "Digit2", ctrlKey: true }), false, "focusPanel2"],
    ["Ctrl+Alt+K", key({ key: "k", code: "KeyK", ctrlKey: true, altKey: true }), false, null],
    ["plain K", key({ key: "k", code: "KeyK" }), false, null],
  ])("%s", (_n, e, mac, action) => {
    expect(matchShortcut(e, {}, mac)).toBe(action);
  });

  it("a user binding replaces the default one and an invalid binding is ignored", () => {
    const e = key({ key: "p", code: "KeyP", ctrlKey: true, shiftKey: true });
    expect(matchShortcut(e, { palette: "Mod+Shift+P" }, false)).toBe("palette");
    expect(matchShortcut(key({ key: "k", code: "KeyK", ctrlKey: true }), { palette: "Mod+Shift+P" }, false)).toBe(null);
    expect(matchShortcut(key({ key: "k", code: "KeyK", ctrlKey: true }), { palette: "Hyper+" }, false)).toBe("palette");
  });

  // Bindings a user may type; the refused ones leave the default in force.
  it.each([
    ["banana", false],
    ["Mod+banana", false],
    ["N", false],
    ["Shift+N", false],
    ["Mod+Shift+N", true],
    ["Alt+N", true],
    ["F5", true],
    ["Mod+F13", true],
    ["Mod+Space", true],
    ["Mod+PageDown", true],
  ])("the binding %s is %s", (binding, valid) => {
    expect(!!parseChord(binding)).toBe(valid);
    const ctrlN = key({ key: "n", code: "KeyN", ctrlKey: true });
    expect(matchShortcut(ctrlN, { newAgent: binding }, false)).toBe(valid && binding !== "Mod+N" ? null : "newAgent");
  });

  it("menus show the keys an action answers to now", () => {
    usePreferences.setState({
      prefs: { ...defaultPreferences(), shortcuts: { newAgent: "Mod+Shift+N", zen: "banana" } },
      loaded: true,
      error: null,
    });
    const items = actionMenuItems("file");
    expect(items.find((i) => i.id === "agent.new")?.shortcut).toBe("Ctrl+Shift+N");
    expect(actionMenuItems("view").find((i) => i.id === "view.zen-mode")?.shortcut).toBe("Ctrl+Shift+Z");
    usePreferences.setState({ prefs: defaultPreferences() });
  });
});

describe("release notes", () => {
  it("start with the running version and go from newest to oldest", () => {
    expect(RELEASE_NOTES[0].version).toBe(APP_VERSION);
    for (let i = 1; i < RELEASE_NOTES.length; i++) {
      expect(RELEASE_NOTES[i - 1].date > RELEASE_NOTES[i].date).toBe(true);
    }
    for (const n of RELEASE_NOTES) {
      expect(n.date).toMatch(/^\d{4}-\d{2}-\d{2}$/);
      expect(n.changes.length).toBeGreaterThanOrEqual(2);
    }
  });
});

describe("palette filter", () => {
  const cmds = ["Save layout as preset…", "Load preset: wide", "Toggle zen mode"].map((title, i) => ({ id: String(i), title, run() {} }));
  it.each([
    ["", ["Save layout as preset…", "Load preset: wide", "Toggle zen mode"]],
    ["zen", ["Toggle zen mode"]],
    ["preset", ["Load preset: wide", "Save layout as preset…"]],
    ["lpw", ["Load preset: wide"]],
    ["xyz", []],
  ])("%j", (q, titles) => {
    expect(filterCommands(cmds, q).map((c) => c.title)).toEqual(titles);
  });
});
