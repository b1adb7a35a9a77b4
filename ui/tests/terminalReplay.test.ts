import { describe, expect, it } from "vitest";
import { Terminal } from "@xterm/xterm";
import { ChunkedWriter } from "../src/terminal/feed";
import { muteReplayAnswers } from "../src/terminal/replay";

// A real terminal, wired as the page wires it: what it answers to the queries it parses.
function wired() {
  const term = new Terminal({ allowProposedApi: true });
  const writer = new ChunkedWriter(term);
  const answers: string[] = [];
  term.onData((d) => answers.push(d));
  muteReplayAnswers(term.parser, () => writer.replaying);
  const written = (data: string, replay: boolean) =>
    new Promise<void>((done) => {
      writer.write(data, replay);
      // Parsed once a write after it is.
      term.write("", done);
    });
  return { term, writer, answers, written };
}

const QUERIES: [string, string][] = [
  ["primary device attributes", "\x1b[c"],
  ["secondary device attributes", "\x1b[>c"],
  ["cursor position", "\x1b[6n"],
  ["status", "\x1b[5n"],
  ["a mode", "\x1b[?1004$p"],
  ["a setting", "\x1bP$qm\x1b\\"],
];

describe("replayed output", () => {
  it.each(QUERIES)("the terminal answers no %s asked in a replayed buffer, and answers it asked live", async (_n, query) => {
    const { answers, written } = wired();
    await written("old screen " + query + " more", true);
    expect(answers).toEqual([]);
    await written(query, false);
    expect(answers.length).toBeGreaterThan(0);
  });

  it("the replayed text is still drawn and the terminal's modes still follow it", async () => {
    const { term, written } = wired();
    await written("hello\x1b[c\x1b[?1049h", true);
    expect(term.buffer.active.type).toBe("alternate");
    await written("\x1bc", false);
    expect(term.buffer.active.type).toBe("normal");
  });

  it("keys typed while a buffer is replayed still reach the program", async () => {
    const { term, writer, answers } = wired();
    writer.write("x".repeat(200_000), true);
    term.input("typed");
    expect(answers).toEqual(["typed"]);
  });
});
