import { useEffect, useMemo, useState } from "react";
import { languageOf, tokenizeLines, type Token } from "./highlight";
import { useCodeTheme } from "./useCodeTheme";

export type DiffLineKind = "add" | "del" | "context" | "hunk" | "meta";

export interface DiffLine {
  kind: DiffLineKind;
  prefix: string;
  code: string;
}

// Splits a unified diff into its lines; file headers and notes are "meta".
export function parseDiff(text: string): DiffLine[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  let inHunk = false;
  return lines.map((line): DiffLine => {
    if (line.startsWith("@@")) {
      inHunk = true;
      return { kind: "hunk", prefix: "", code: line };
    }
    if (line.startsWith("diff --git ")) inHunk = false;
    if (inHunk) {
      if (line.startsWith("+")) return { kind: "add", prefix: "+", code: line.slice(1) };
      if (line.startsWith("-")) return { kind: "del", prefix: "-", code: line.slice(1) };
      if (line.startsWith(" ")) return { kind: "context", prefix: " ", code: line.slice(1) };
    }
    return { kind: "meta", prefix: "", code: line };
  });
}

const LINE_CLASS: Record<DiffLineKind, string> = {
  add: "bg-status-success-dim",
  del: "bg-status-error-dim",
  context: "",
  hunk: "text-accent",
  meta: "text-text-3",
};

export function CodeTokens({ tokens, fallback }: { tokens: Token[] | undefined; fallback: string }) {
  if (!tokens) return <>{fallback}</>;
  return (
    <>
      {tokens.map((t, i) => (
        <span key={i} style={t.color ? { color: t.color } : undefined}>
          {t.content}
        </span>
      ))}
    </>
  );
}

export function DiffView({ text, path }: { text: string; path: string }) {
  const lines = useMemo(() => parseDiff(text), [text]);
  const [tokens, setTokens] = useState<Map<number, Token[]> | null>(null);
  const codeTheme = useCodeTheme();

  useEffect(() => {
    let live = true;
    setTokens(null);
    const codeIdx = lines.flatMap((l, i) => (l.kind === "add" || l.kind === "del" || l.kind === "context" ? [i] : []));
    void tokenizeLines(
      codeIdx.map((i) => lines[i].code),
      languageOf(path),
      codeTheme,
    ).then((result) => {
      if (!live || !result) return;
      setTokens(new Map(codeIdx.map((lineIdx, k) => [lineIdx, result[k]])));
    });
    return () => {
      live = false;
    };
  }, [lines, path, codeTheme]);

  if (lines.length === 0) return <div className="p-3 text-text-3">No changes</div>;
  return (
    // Long lines scroll sideways instead of wrapping.
    <div data-testid="diff-scroll" className="h-full overflow-auto font-mono text-[length:calc(var(--app-font-size)-1px)]">
      <div className="min-w-max">
        {lines.map((l, i) => (
          <div key={i} data-kind={l.kind} className={`whitespace-pre px-2 ${LINE_CLASS[l.kind]}`}>
            <span className="select-none text-text-3">{l.prefix || (l.kind === "context" ? " " : "")}</span>
            <CodeTokens tokens={tokens?.get(i)} fallback={l.code} />
          </div>
        ))}
      </div>
    </div>
  );
}
