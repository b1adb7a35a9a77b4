// Rebuilds what the user sends an agent from the keystrokes written to its
// terminal: Enter (a carriage return) sends the message, a line feed
// (Shift+Enter) is a new line inside it, editing keys change it, and cursor
// and function keys leave it alone.
//
// Only a typed Enter sends. A key press arrives as one character (or one escape
// sequence); text that arrives several characters at once is a paste, bracketed
// or not, and its line ends are lines inside the message. What the terminal
// answers on its own (colour, version and status replies: OSC, DCS and the
// other control strings) is nobody's message and is skipped, also when it is
// split over several chunks.

type Token = { char: string } | { seq: string };

// The introducers of control strings, which run to BEL or ST (ESC \).
const STRING_INTRODUCERS = "]P_^X";

export class UserMessages {
  private text = "";
  private pasting = false;
  private inString = false;
  private stringEscape = false;

  // The messages completed by this chunk of input, in order.
  push(data: string): string[] {
    const tokens = this.tokens(data);
    const bulk = tokens.filter((t) => "char" in t).length > 1;
    const done: string[] = [];
    for (const t of tokens) {
      if ("seq" in t) {
        if (t.seq === "\x1b[200~") this.pasting = true;
        else if (t.seq === "\x1b[201~") this.pasting = false;
        continue;
      }
      const c = t.char;
      if (this.pasting || bulk) {
        this.text += c === "\r" ? "\n" : c;
      } else if (c === "\r") {
        if (this.text.trim() !== "") done.push(this.text);
        this.text = "";
      } else if (c === "\n") {
        this.text += "\n";
      } else if (c === "\x7f" || c === "\b") {
        this.text = [...this.text].slice(0, -1).join("");
      } else if (c === "\x15" || c === "\x03") {
        // Ctrl+U clears the input line, Ctrl+C abandons it.
        this.text = "";
      } else if (c >= " ") {
        this.text += c;
      }
    }
    return done;
  }

  // Characters (a surrogate pair counts as one) and escape sequences; control strings dropped.
  private tokens(data: string): Token[] {
    const out: Token[] = [];
    let i = 0;
    while (i < data.length) {
      if (this.inString) {
        const c = data[i++];
        if (this.stringEscape) {
          // ESC \ ends the string; ESC and anything else ends it as well (and is dropped).
          this.stringEscape = false;
          this.inString = false;
        } else if (c === "\x07") {
          this.inString = false;
        } else if (c === "\x1b") {
          this.stringEscape = true;
        }
        continue;
      }
      const c = data[i];
      if (c === "\x1b") {
        const next = data[i + 1];
        if (next !== undefined && STRING_INTRODUCERS.includes(next)) {
          this.inString = true;
          this.stringEscape = false;
          i += 2;
          continue;
        }
        const seq = /^\x1b(?:\[[0-?]*[ -/]*[@-~]|O.|.)?/su.exec(data.slice(i))![0];
        out.push({ seq });
        i += seq.length;
        continue;
      }
      const code = data.codePointAt(i)!;
      const ch = String.fromCodePoint(code);
      out.push({ char: ch });
      i += ch.length;
    }
    return out;
  }
}
