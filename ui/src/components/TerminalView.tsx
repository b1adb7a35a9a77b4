import { useEffect, useRef } from "react";
import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import { usePreferences } from "../stores/preferences";
import { ChunkedWriter } from "../terminal/feed";
import type { TerminalSource } from "../terminal/sources";
import { wireDropPaste, wireTerminal } from "../terminal/wire";
import { registerTerminalMenu } from "../terminal/contextMenu";
import { wireSelection } from "../terminal/clipboard";
import { muteReplayAnswers } from "../terminal/replay";

function themeFromCss(): ITheme {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string) => css.getPropertyValue(name).trim() || undefined;
  return {
    background: v("--bg-0"),
    foreground: v("--text-0"),
    cursor: v("--accent"),
    selectionBackground: v("--accent-dim"),
    yellow: v("--ansi-yellow"),
    brightYellow: v("--ansi-bright-yellow"),
    blue: v("--ansi-blue"),
    brightBlue: v("--ansi-bright-blue"),
    cyan: v("--ansi-cyan"),
    brightCyan: v("--ansi-bright-cyan"),
    magenta: v("--ansi-magenta"),
    brightMagenta: v("--ansi-bright-magenta"),
    brightBlack: v("--ansi-bright-black"),
  };
}

// The GPU renderer when the web view offers WebGL; otherwise, or when its context is
// lost, xterm.js keeps (or goes back to) its default renderer.
function loadWebgl(term: Terminal): void {
  try {
    const gl = new WebglAddon();
    gl.onContextLoss(() => gl.dispose());
    term.loadAddon(gl);
  } catch (e) {
    console.info("WebGL renderer unavailable, using the default renderer", e);
  }
}

// One terminal for an agent or a shell.
export function TerminalView({ source, autoFocus }: { source: TerminalSource; autoFocus?: boolean }) {
  const host = useRef<HTMLDivElement | null>(null);
  const current = useRef(source);
  current.current = source;
  const fontSize = usePreferences((s) => s.prefs.fontSize);
  const theme = usePreferences((s) => s.prefs.theme);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    const term = new Terminal({
      fontFamily: '"Geist Mono", monospace',
      fontSize: usePreferences.getState().prefs.fontSize,
      cursorBlink: true,
      scrollback: 10_000,
      allowProposedApi: true,
      theme: themeFromCss(),
    });
    termRef.current = term;
    const fit = new FitAddon();
    term.loadAddon(fit);
    fitRef.current = fit;
    term.open(el);
    loadWebgl(term);
    const writer = new ChunkedWriter(term);
    const unMute = muteReplayAnswers(term.parser, () => writer.replaying);
    const wiring = wireTerminal(term, () => current.current);
    const unDrop = wireDropPaste(el, () => current.current);
    const unMenu = registerTerminalMenu(el, term, () => current.current);
    const unSelection = wireSelection(term, el, () => current.current);
    const detach = current.current.attach((d, replay) => writer.write(d, replay));
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // Not laid out yet.
      }
    };
    refit();
    // The process may have been started with another size.
    wiring.announceSize();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(refit) : null;
    ro?.observe(el);
    // The terminal's code may arrive after the user moved on to the palette, a dialog, a
    // menu or a text field: it does not take the focus from those.
    const focused = document.activeElement;
    const elsewhere =
      focused instanceof HTMLElement &&
      !el.contains(focused) &&
      (focused.closest('[role="dialog"], [role="menu"]') !== null || focused.matches("input, textarea, select, [contenteditable]"));
    if (autoFocus && !elsewhere) term.focus();
    return () => {
      ro?.disconnect();
      detach();
      unDrop();
      unMenu();
      unSelection();
      unMute();
      wiring.dispose();
      writer.dispose();
      termRef.current = null;
      fitRef.current = null;
      term.dispose();
    };
    // The source's key decides when to start over; the rest is read through the ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source.key]);

  useEffect(() => {
    const term = termRef.current;
    if (!term || term.options.fontSize === fontSize) return;
    term.options.fontSize = fontSize;
    try {
      fitRef.current?.fit();
    } catch {
      // Not laid out yet.
    }
  }, [fontSize]);

  useEffect(() => {
    // The theme's class is on the page by now; its colours are read afresh.
    if (termRef.current) termRef.current.options.theme = themeFromCss();
  }, [theme]);

  return <div ref={host} data-testid="terminal" className="h-full w-full overflow-hidden bg-bg-0 p-1" />;
}
