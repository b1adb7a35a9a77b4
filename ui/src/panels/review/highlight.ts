// Syntax highlighting for the diff and file views: a small fixed set of grammars on
// shiki's JavaScript engine (no WebAssembly), loaded on first use.
import type { HighlighterCore, ThemedToken } from "shiki/core";
import type { CodeThemeName } from "../../theme";

export type Token = { content: string; color?: string };

const LANG_BY_EXT: Record<string, string> = {
  ts: "typescript",
  mts: "typescript",
  cts: "typescript",
  tsx: "tsx",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  jsx: "jsx",
  json: "json",
  css: "css",
  html: "html",
  htm: "html",
  md: "markdown",
  markdown: "markdown",
  py: "python",
  rs: "rust",
  go: "go",
  c: "c",
  h: "c",
  cc: "cpp",
  cpp: "cpp",
  hpp: "cpp",
  cxx: "cpp",
  sh: "shellscript",
  bash: "shellscript",
  zsh: "shellscript",
  yaml: "yaml",
  yml: "yaml",
  toml: "toml",
  java: "java",
};

export function languageOf(path: string): string | null {
  const name = path.split("/").pop() ?? path;
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return null;
  return LANG_BY_EXT[name.slice(dot + 1).toLowerCase()] ?? null;
}

let highlighter: Promise<HighlighterCore> | null = null;

function load(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import("shiki/core"),
      import("shiki/engine/javascript"),
    ]);
    return createHighlighterCore({
      engine: createJavaScriptRegexEngine(),
      themes: [],
      langs: [
        import("shiki/langs/typescript.mjs"),
        import("shiki/langs/tsx.mjs"),
        import("shiki/langs/javascript.mjs"),
        import("shiki/langs/jsx.mjs"),
        import("shiki/langs/json.mjs"),
        import("shiki/langs/css.mjs"),
        import("shiki/langs/html.mjs"),
        import("shiki/langs/markdown.mjs"),
        import("shiki/langs/python.mjs"),
        import("shiki/langs/rust.mjs"),
        import("shiki/langs/go.mjs"),
        import("shiki/langs/c.mjs"),
        import("shiki/langs/cpp.mjs"),
        import("shiki/langs/shellscript.mjs"),
        import("shiki/langs/yaml.mjs"),
        import("shiki/langs/toml.mjs"),
        import("shiki/langs/java.mjs"),
      ],
    });
  })();
  return highlighter;
}

// Each highlighting theme is loaded the first time a view needs it.
const THEME_LOADERS: Record<CodeThemeName, () => Promise<unknown>> = {
  "github-dark-default": () => import("shiki/themes/github-dark-default.mjs"),
  "catppuccin-mocha": () => import("shiki/themes/catppuccin-mocha.mjs"),
  nord: () => import("shiki/themes/nord.mjs"),
  "gruvbox-dark-medium": () => import("shiki/themes/gruvbox-dark-medium.mjs"),
  "dark-plus": () => import("shiki/themes/dark-plus.mjs"),
  "github-light-default": () => import("shiki/themes/github-light-default.mjs"),
};
const loadedThemes = new Map<CodeThemeName, Promise<void>>();

function loadTheme(h: HighlighterCore, theme: CodeThemeName): Promise<void> {
  let p = loadedThemes.get(theme);
  if (!p) {
    p = THEME_LOADERS[theme]().then((m) => h.loadTheme(m as Parameters<HighlighterCore["loadTheme"]>[0]));
    // A failed load is tried again next time rather than remembered.
    p.catch(() => loadedThemes.delete(theme));
    loadedThemes.set(theme, p);
  }
  return p;
}

// One token list per input line; null when the language is unknown or highlighting fails.
export async function tokenizeLines(
  lines: string[],
  lang: string | null,
  theme: CodeThemeName = "github-dark-default",
): Promise<Token[][] | null> {
  if (!lang) return null;
  try {
    const h = await load();
    await loadTheme(h, theme);
    const result: ThemedToken[][] = h.codeToTokensBase(lines.join("\n"), {
      lang,
      theme,
      // The first line also pays for compiling the grammar; a short limit would leave it plain.
      tokenizeTimeLimit: 5000,
    });
    if (result.length !== lines.length) return null;
    return result.map((line) => line.map((t) => ({ content: t.content, color: t.color })));
  } catch (e) {
    console.warn("highlighting failed", e);
    return null;
  }
}
