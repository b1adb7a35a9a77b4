import { describe, expect, it } from "vitest";
import { UserMessages } from "../src/terminal/userMessages";

describe("user messages from terminal input", () => {
  // Typed input reaches the terminal one key at a time.
  const keys = (text: string) => [...text];
  it.each<[string, string[], string[]]>([
    ["Enter sends what was typed", [...keys("fix the "), ...keys("login\r")], ["fix the login"]],
    ["keystroke by keystroke", keys("add a test\r"), ["add a test"]],
    ["backspace removes a whole character", keys("naïve 🙂\x7f\x7f!\r"), ["naïve!"]],
    ["Shift+Enter keeps one message", keys("first line\nsecond line\r"), ["first line\nsecond line"]],
    ["cursor keys change nothing", ["a", "b", "\x1b[D", "\x1b[C", "\x1bOA", "c", "\r"], ["abc"]],
    ["Ctrl+U clears, Ctrl+C abandons", [...keys("wrong\x15right\r"), ...keys("gone\x03\r")], ["right"]],
    ["blank lines are no message", keys("   \r\r"), []],
    ["a paste keeps its line breaks", ["\x1b[200~one\rtwo\x1b[201~", ...keys(" three\r")], ["one\ntwo three"]],
    ["two messages typed one after the other", keys("a\rb\r"), ["a", "b"]],
    // A paste without bracketing arrives as one chunk: its line ends send nothing.
    ["an unbracketed paste of many lines is one message's text", ["l1\rl2\rl3\r", "\r"], ["l1\nl2\nl3\n"]],
    ["a paste alone sends nothing", ["one\rtwo\rthree\r"], []],
    ["a bracketed paste with its own Enter sends nothing", ["\x1b[200~do it\r\x1b[201~"], []],
    // The terminal's own replies to colour, version and status queries.
    ["colour replies are skipped", ["\x1b]10;rgb:ffff/ffff/ffff\x1b\\", "\x1b]11;rgb:0000/0000/0000\x07", ...keys("go\r")], ["go"]],
    ["a version reply is skipped", ["\x1bP>|xterm.js(5.5.0)\x1b\\", ...keys("hi\r")], ["hi"]],
    ["a reply split over chunks is skipped", ["\x1b]10;rgb:ff", "ff/ffff/ffff\x1b", "\\", ...keys("ok\r")], ["ok"]],
    ["status and cursor reports are skipped", ["\x1b[?62;4;22c", "\x1b[12;5R", "\x1b[0n", ...keys("x\r")], ["x"]],
  ])("%s", (_name, chunks, messages) => {
    const m = new UserMessages();
    expect(chunks.flatMap((c) => m.push(c))).toEqual(messages);
  });

  it("a paste of thousands of lines completes no message until the user presses Enter", () => {
    const m = new UserMessages();
    const paste = Array.from({ length: 3000 }, (_, i) => `line ${i}`).join("\r") + "\r";
    expect(m.push(paste)).toEqual([]);
    const sent = m.push("\r");
    expect(sent).toHaveLength(1);
    expect(sent[0].split("\n")).toHaveLength(3001);
  });
});
