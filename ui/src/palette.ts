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

// The text the palette shows for an entry, which the user types back to find it.
export function shownText(c: Pick<PaletteCommand, "group" | "title">): string {
  return c.group ? `${c.group}: ${c.title}` : c.title;
}

// Each action once: an entry whose id or shown text came already is left out.
export function allCommands(): PaletteCommand[] {
  const out: PaletteCommand[] = [];
  const seen = new Set<string>();
  for (const p of providers)
    for (const c of p()) {
      const shown = shownText(c).toLowerCase();
      if (seen.has(`id:${c.id}`) || seen.has(`text:${shown}`)) continue;
      seen.add(`id:${c.id}`);
      seen.add(`text:${shown}`);
      out.push(c);
    }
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

// What the typed text is of the entry's shown text, title or a word listed for it, the
// closest first: the whole of it, its start; else a scattered (fuzzy) match.
function literalRank(q: string, c: PaletteCommand): number {
  const query = q.toLowerCase();
  // "Merge…" is the whole of what "merge" names.
  const texts = [shownText(c), c.title, ...(c.keywords ?? [])].map((t) => t.toLowerCase().replace(/(…|\.\.\.)$/, ""));
  if (texts.some((t) => t === query)) return 2;
  if (texts.some((t) => t.startsWith(query))) return 1;
  return 0;
}

// Commands matching the query, best first; equal matches keep their listed order.
export function filterCommands(commands: PaletteCommand[], query: string): PaletteCommand[] {
  const q = query.trim();
  if (!q) return commands;
  const scored: { c: PaletteCommand; r: number; s: number; i: number }[] = [];
  commands.forEach((c, i) => {
    // Each listed word on its own, so a short exact word is not drowned by the others.
    const keyword = Math.max(0, ...(c.keywords ?? []).map((k) => fieldScore(q, k)));
    const s = Math.max(
      fieldScore(q, c.title) * TITLE,
      fieldScore(q, shownText(c)) * TITLE,
      keyword * KEYWORDS,
      fieldScore(q, c.group) * GROUP,
    );
    if (s >= THRESHOLD) scored.push({ c, r: literalRank(q, c), s, i });
  });
  scored.sort((a, b) => b.r - a.r || b.s - a.s || a.i - b.i);
  return scored.map((x) => x.c);
}
