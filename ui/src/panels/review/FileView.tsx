import { useEffect, useMemo, useRef, useState } from "react";
import { decodeText, formatBytes, imageDataUrl, type FileContent } from "../../api/files";
import { CodeTokens } from "./DiffView";
import { languageOf, tokenizeLines, type Token } from "./highlight";
import { useCodeTheme } from "./useCodeTheme";

// What the viewer says instead of a file's content, or null when it shows the content.
export function fileNotice(file: FileContent): string | null {
  switch (file.kind) {
    case "binary":
      return `Binary file (${formatBytes(file.size_bytes)}) — not shown`;
    case "too-large":
      return `File too large to show (${formatBytes(file.size_bytes)})`;
    case "permission-denied":
      return "Permission denied";
    case "invalid-utf8":
      return "Not valid UTF-8 — shown with replacement characters";
    default:
      return null;
  }
}

// `line` (1-based), when given, is scrolled into view and marked.
export function FileView({ file, path, line: targetLine }: { file: FileContent; path: string; line?: number }) {
  const notice = fileNotice(file);
  const target = useRef<HTMLDivElement | null>(null);
  const showText = file.kind === "text" || file.kind === "invalid-utf8";
  const lines = useMemo(() => (showText ? decodeText(file).split("\n") : []), [file, showText]);
  const [tokens, setTokens] = useState<Token[][] | null>(null);
  const codeTheme = useCodeTheme();

  useEffect(() => {
    let live = true;
    setTokens(null);
    if (file.kind === "text") {
      void tokenizeLines(lines, languageOf(path), codeTheme).then((t) => {
        if (live) setTokens(t);
      });
    }
    return () => {
      live = false;
    };
  }, [lines, path, file.kind, codeTheme]);

  useEffect(() => {
    target.current?.scrollIntoView?.({ block: "center" });
  }, [targetLine, lines]);

  if (file.kind === "image") {
    const src = imageDataUrl(file);
    return (
      <div className="flex h-full items-center justify-center overflow-auto p-3">
        {src && <img src={src} alt={path} className="max-h-full max-w-full" />}
      </div>
    );
  }
  return (
    <div className="flex h-full flex-col">
      {notice && (
        <div data-testid="file-notice" className="px-3 py-2 text-text-3">
          {notice}
        </div>
      )}
      {showText && (
        <div data-testid="file-scroll" className="min-h-0 flex-1 overflow-auto font-mono text-[length:calc(var(--app-font-size)-1px)]">
          <div className="min-w-max">
            {lines.map((line, i) => {
              const isTarget = targetLine === i + 1;
              return (
                <div
                  key={i}
                  ref={isTarget ? target : undefined}
                  data-testid={isTarget ? "file-target-line" : undefined}
                  className={"whitespace-pre px-2" + (isTarget ? " bg-bg-3" : "")}
                >
                  <span className="mr-3 inline-block w-10 select-none text-right text-text-3">{i + 1}</span>
                  <CodeTokens tokens={tokens?.[i]} fallback={line} />
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
