// Command palette registry: features add entries, the palette lists them.

export interface PaletteCommand {
  id: string;
  title: string;
  group?: string;
  keywords?: string[];
  shortcut?: string;
  // When set, choosing the command asks for a text first.
  prompt?: { placeholder: string };
  // When set, choosing the command lists these to choose from next (a kind, then a
  // workspace); `run` is not called.
  next?: { placeholder: string; commands(): PaletteCommand[] | Promise<PaletteCommand[]> };
  run(input?: string): void | Promise<void>;
}

type Provider = () => PaletteCommand[];

const providers = new Set<Provider>();

export function registerCommands(provider: Provider): () => void {
  providers.add(provider);
  return () => {
    providers.delete(provider);
  };
}

export function allCommands(): PaletteCommand[] {
  const out: PaletteCommand[] = [];
  for (const p of providers) out.push(...p());
  return out;
}

// Subsequence match; a lower score ranks higher.
export function fuzzyScore(query: string, text: string): number | null {
  const q = query.trim().toLowerCase();
  if (!q) return 0;
  const t = text.toLowerCase();
  const direct = t.indexOf(q);
  if (direct >= 0) return direct;
  let pos = 0;
  let gaps = 0;
  for (const ch of q) {
    if (ch === " ") continue;
    const found = t.indexOf(ch, pos);
    if (found < 0) return null;
    gaps += found - pos;
    pos = found + 1;
  }
  return 100 + gaps;
}

export function filterCommands(commands: PaletteCommand[], query: string): PaletteCommand[] {
  const scored: { c: PaletteCommand; s: number; i: number }[] = [];
  commands.forEach((c, i) => {
    const hay = [c.title, c.group ?? "", ...(c.keywords ?? [])].join(" ");
    const s = fuzzyScore(query, hay);
    if (s !== null) scored.push({ c, s, i });
  });
  scored.sort((a, b) => a.s - b.s || a.i - b.i);
  return scored.map((x) => x.c);
}
