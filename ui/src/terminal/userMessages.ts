// Rebuilds what the user sends an agent from the keystrokes written to its
// terminal: Enter (a carriage return) sends the message, a line feed
// (Shift+Enter) is a new line inside it, editing keys change it, and cursor
// and function keys leave it alone.
export class UserMessages {
  private text = "";
  private pasting = false;

  // The messages completed by this chunk of input, in order.
  push(data: string): string[] {
    const done: string[] = [];
    let i = 0;
    while (i < data.length) {
      const c = data[i];
      if (c === "\x1b") {
        const seq = /^\x1b(?:\[[0-?]*[ -/]*[@-~]|O.|.)?/s.exec(data.slice(i))![0];
        if (seq === "\x1b[200~") this.pasting = true;
        else if (seq === "\x1b[201~") this.pasting = false;
        i += seq.length;
        continue;
      }
      i++;
      if (this.pasting) {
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
}
