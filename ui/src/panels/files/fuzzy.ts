// Fuzzy matching of a typed filter against paths: every character of the query must
// appear in order (case ignored); runs of adjacent matches, matches at the start of a
// path part and matches in the file name score higher.
export function fuzzyScore(query: string, path: string): number | null {
  const q = query.toLowerCase().replace(/\s+/g, "");
  if (q === "") return 0;
  const p = path.toLowerCase();
  const nameStart = p.lastIndexOf("/") + 1;
  let score = 0;
  let qi = 0;
  let prev = -2;
  for (let i = 0; i < p.length && qi < q.length; i++) {
    if (p[i] !== q[qi]) continue;
    score += 1;
    if (i === prev + 1) score += 3;
    if (i === 0 || p[i - 1] === "/" || p[i - 1] === "." || p[i - 1] === "-" || p[i - 1] === "_") score += 2;
    if (i >= nameStart) score += 1;
    prev = i;
    qi++;
  }
  if (qi < q.length) return null;
  // Shorter paths win ties.
  return score - path.length / 1000;
}

export function fuzzyFilter<T>(items: T[], query: string, key: (t: T) => string, limit = Infinity): T[] {
  if (query.trim() === "") return items.slice(0, limit);
  const scored: { item: T; score: number }[] = [];
  for (const item of items) {
    const s = fuzzyScore(query, key(item));
    if (s !== null) scored.push({ item, score: s });
  }
  scored.sort((a, b) => b.score - a.score);
  return scored.slice(0, limit).map((s) => s.item);
}
