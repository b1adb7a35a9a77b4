import { describe, expect, it } from "vitest";
import { UserMessages } from "../src/terminal/userMessages";

describe("user messages from terminal input", () => {
  it.each<[string, string[], string[]]>([
    ["Enter sends what was typed", ["fix the ", "login\r"], ["fix the login"]],
    ["keystroke by keystroke", [..."add a test\r"], ["add a test"]],
    ["backspace removes a whole character", ["naïve 🙂\x7f\x7f!\r"], ["naïve!"]],
    ["Shift+Enter keeps one message", ["first line\nsecond line\r"], ["first line\nsecond line"]],
    ["cursor keys change nothing", ["ab\x1b[D\x1b[C\x1bOAc\r"], ["abc"]],
    ["Ctrl+U clears, Ctrl+C abandons", ["wrong\x15right\r", "gone\x03\r"], ["right"]],
    ["blank lines are no message", ["   \r\r"], []],
    ["a paste keeps its line breaks", ["\x1b[200~one\rtwo\x1b[201~ three\r"], ["one\ntwo three"]],
    ["two messages in one chunk", ["a\rb\r"], ["a", "b"]],
  ])("%s", (_name, chunks, messages) => {
    const m = new UserMessages();
    expect(chunks.flatMap((c) => m.push(c))).toEqual(messages);
  });
});
