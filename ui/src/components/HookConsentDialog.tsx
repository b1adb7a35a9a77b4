import { useHooks } from "../stores/hooks";
import { Dialog } from "./Dialog";
import type { HookRun } from "../stores/hooks";

function RunResult({ run }: { run: HookRun }) {
  const o = run.outcome;
  return (
    <section data-testid="hook-run" className="flex flex-col gap-1">
      <div className="text-text-1">{run.pending.worktree_path}</div>
      {run.error && (
        <div role="alert" className="text-status-error">
          {run.error}
        </div>
      )}
      {o && (
        <>
          <div className={o.exit_code === 0 && !o.timed_out ? "text-status-success" : "text-status-error"}>
            {o.timed_out ? "Stopped at the time limit" : `Exit code ${o.exit_code ?? "unknown"}`}
          </div>
          {(o.stdout_tail || o.stderr_tail) && (
            <pre className="max-h-40 overflow-auto rounded-sm bg-bg-0 p-2 font-mono text-[length:calc(var(--app-font-size)-2px)] text-text-1">
              {o.stdout_tail + o.stderr_tail}
            </pre>
          )}
          <div className="text-[length:calc(var(--app-font-size)-2px)] text-text-3">Log: {o.log_path}</div>
        </>
      )}
    </section>
  );
}

// Characters that would hide or reorder what the script says: shown by their code point.
const BIDI = new Set([0x061c, 0x200e, 0x200f, 0x202a, 0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069]);
function isHidden(cp: number): boolean {
  return (
    (cp < 0x20 && cp !== 0x09 && cp !== 0x0a) ||
    (cp >= 0x7f && cp <= 0xa0) ||
    cp === 0xad ||
    cp === 0x034f ||
    cp === 0x115f ||
    cp === 0x1160 ||
    cp === 0x17b4 ||
    cp === 0x17b5 ||
    (cp >= 0x180b && cp <= 0x180f) ||
    (cp >= 0x2000 && cp <= 0x200f) ||
    (cp >= 0x2028 && cp <= 0x202f) ||
    (cp >= 0x205f && cp <= 0x206f) ||
    cp === 0x3000 ||
    cp === 0x3164 ||
    (cp >= 0xfe00 && cp <= 0xfe0f) ||
    cp === 0xfeff ||
    cp === 0xffa0 ||
    (cp >= 0xfff9 && cp <= 0xfffb) ||
    (cp >= 0xe0000 && cp <= 0xe0fff)
  );
}

function lineCount(contents: string): string {
  const n = scriptLines(contents).length;
  return n === 1 ? "1 line" : `${n} lines`;
}

export function codePointName(cp: number): string {
  return `U+${cp.toString(16).toUpperCase().padStart(4, "0")}`;
}

// A run of blanks this long is counted rather than drawn: drawn, it could push the rest of
// its line out of sight.
export const LONG_BLANK_RUN = 16;

export type ScriptPiece =
  { kind: "text"; text: string } | { kind: "mark"; text: string; title: string; bidi?: boolean } | { kind: "blank"; text: string };

// One line of the script as pieces: plain text, marked characters and counted blank runs.
export function scriptPieces(line: string): ScriptPiece[] {
  const out: ScriptPiece[] = [];
  let text = "";
  const flush = () => {
    if (text) out.push({ kind: "text", text });
    text = "";
  };
  const chars = [...line];
  let i = 0;
  while (i < chars.length) {
    const c = chars[i];
    if (c === " " || c === "\t") {
      let j = i;
      while (j < chars.length && (chars[j] === " " || chars[j] === "\t")) j++;
      const run = chars.slice(i, j);
      const trailing = j === chars.length;
      if (run.length >= LONG_BLANK_RUN) {
        flush();
        const tabs = run.filter((x) => x === "\t").length;
        const what = tabs === 0 ? "spaces" : tabs === run.length ? "tabs" : "blanks";
        out.push({ kind: "mark", text: `\u27e8${run.length} ${what}\u27e9`, title: `${run.length} ${what}` });
      } else if (trailing || run.includes("\t")) {
        // Trailing blanks and tabs are drawn as signs, one per character.
        flush();
        out.push({ kind: "blank", text: run.map((x) => (x === "\t" ? "\u2192" : "\u00b7")).join("") });
      } else {
        text += run.join("");
      }
      i = j;
      continue;
    }
    const cp = c.codePointAt(0)!;
    if (isHidden(cp)) {
      flush();
      const bidi = BIDI.has(cp);
      out.push({
        kind: "mark",
        text: `\u27e8${codePointName(cp)}\u27e9`,
        title: bidi ? "changes the direction of text" : "invisible or control character",
        bidi,
      });
    } else {
      text += c;
    }
    i++;
  }
  flush();
  return out;
}

// The script's lines; a final line end does not start another line.
export function scriptLines(contents: string): string[] {
  const lines = contents.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return contents === "" ? [] : lines;
}

// Every line wrapped, numbered and shown in the order its bytes come, so nothing of what
// is consented to is out of sight, reordered or invisible.
function ScriptText({ contents }: { contents: string }) {
  const lines = scriptLines(contents);
  return (
    <div
      data-testid="hook-contents"
      className="max-h-72 overflow-y-scroll overflow-x-hidden rounded-sm border border-border-subtle bg-bg-0 p-2 font-mono text-[length:calc(var(--app-font-size)-2px)] text-text-0"
    >
      {lines.map((line, n) => (
        <div key={n} className="flex gap-2" data-testid="hook-line">
          <span className="w-8 shrink-0 select-none text-right text-text-3">{n + 1}</span>
          <span
            className="min-w-0 flex-1 whitespace-pre-wrap break-all"
            style={{ unicodeBidi: "bidi-override", direction: "ltr", tabSize: 4 }}
          >
            {scriptPieces(line).map((p, i) =>
              p.kind === "text" ? (
                <span key={i}>{p.text}</span>
              ) : (
                <span
                  key={i}
                  data-testid="hook-mark"
                  title={p.kind === "mark" ? p.title : "blanks"}
                  className={p.kind === "mark" ? "rounded-sm border border-status-error px-0.5 text-status-error" : "text-text-3"}
                >
                  {p.text}
                </span>
              ),
            )}
          </span>
        </div>
      ))}
    </div>
  );
}

// Asks before a repository's setup script runs in a new worktree, showing exactly
// what would run.
export function HookConsentDialog() {
  const head = useHooks((s) => s.queue[0]);
  const waiting = useHooks((s) => s.queue.length);
  const busy = useHooks((s) => s.busy);
  const runs = useHooks((s) => s.runs);
  const error = useHooks((s) => s.error);
  const { decide, dismissRuns, postpone } = useHooks.getState();

  if (!head && runs.length === 0) return null;
  if (!head) {
    return (
      <Dialog title="Setup script" onClose={dismissRuns} wide>
        <div className="flex flex-col gap-3">
          {runs.map((r, i) => (
            <RunResult key={i} run={r} />
          ))}
          <div className="flex justify-end">
            <button type="button" className="rounded-sm bg-bg-2 px-3 py-1 text-text-1 hover:bg-bg-3" onClick={dismissRuns}>
              Close
            </button>
          </div>
        </div>
      </Dialog>
    );
  }
  const btn = "rounded-sm px-3 py-1 disabled:opacity-50";
  return (
    <Dialog title="Run the repository's setup script?" onClose={postpone} wide>
      <div className="flex flex-col gap-3" data-testid="hook-consent">
        <p className="text-text-1">
          The repository <span className="font-mono">{head.source_path}</span> has a setup script that would run in the new worktree{" "}
          <span className="font-mono">{head.worktree_path}</span>. It runs only with your consent to exactly this content.
        </p>
        <dl className="grid grid-cols-[auto_1fr] gap-x-3 text-[length:calc(var(--app-font-size)-1px)]">
          <dt className="text-text-3">Script</dt>
          <dd className="font-mono text-text-0">{head.rel_path}</dd>
          <dt className="text-text-3">Shell</dt>
          <dd className="text-text-0">{head.shell}</dd>
          <dt className="text-text-3">Size</dt>
          <dd className="text-text-0">
            {head.size} bytes, <span data-testid="hook-line-count">{lineCount(head.contents)}</span>
          </dd>
          <dt className="text-text-3">SHA-256</dt>
          <dd data-testid="hook-hash" className="break-all font-mono text-text-0">
            {head.hash}
          </dd>
        </dl>
        <ScriptText contents={head.contents} />
        {error && (
          <div role="alert" className="text-status-error">
            {error}
          </div>
        )}
        {runs.map((r, i) => (
          <RunResult key={i} run={r} />
        ))}
        <div className="flex items-center justify-end gap-2">
          {waiting > 1 && <span className="flex-1 text-text-3">{waiting - 1} more waiting</span>}
          <button type="button" className={btn + " text-status-error hover:bg-bg-2"} disabled={busy} onClick={() => void decide("deny")}>
            Deny
          </button>
          <button
            type="button"
            className={btn + " bg-bg-2 text-text-1 hover:bg-bg-3"}
            disabled={busy}
            onClick={() => void decide("allow_once")}
          >
            Allow once
          </button>
          <button
            type="button"
            className={btn + " bg-accent text-bg-0 hover:bg-accent-hover"}
            disabled={busy}
            onClick={() => void decide("allow_always")}
          >
            Always allow
          </button>
        </div>
      </div>
    </Dialog>
  );
}
