// Command palette registry: features add entries, the palette lists them.
import fuzzysort from "fuzzysort";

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

// How much a match in each field counts: the title most, then the words listed for it,
// then its group's name.
const TITLE = 1;
const KEYWORDS = 0.9;
const GROUP = 0.6;
// Below this, a match is letters scattered across unrelated words: left out.
const THRESHOLD = 0.3;

function fieldScore(query: string, text: string | undefined): number {
  return text ? (fuzzysort.single(query, text)?.score ?? 0) : 0;
}

// Commands matching the query, best first; equal matches keep their listed order.
export function filterCommands(commands: PaletteCommand[], query: string): PaletteCommand[] {
  const q = query.trim();
  if (!q) return commands;
  const scored: { c: PaletteCommand; s: number; i: number }[] = [];
  commands.forEach((c, i) => {
    // Each listed word on its own, so a short exact word is not drowned by the others.
    const keyword = Math.max(0, ...(c.keywords ?? []).map((k) => fieldScore(q, k)));
    const s = Math.max(fieldScore(q, c.title) * TITLE, keyword * KEYWORDS, fieldScore(q, c.group) * GROUP);
    if (s >= THRESHOLD) scored.push({ c, s, i });
  });
  scored.sort((a, b) => b.s - a.s || a.i - b.i);
  return scored.map((x) => x.c);
}
