// Joins a terminal's buffered output with its live stream.
//
// The native side appends a chunk to its buffer before it sends the chunk as an
// event, so a chunk that arrives while the buffer is being fetched may or may not
// be in the answer already. Chunks that arrive before the answer are held; when
// the answer comes, the leading ones that it already ends with are dropped and the
// rest are written after it.

// How many of the leading chunks the text already ends with.
export function chunksInTail(tail: string, chunks: readonly string[]): number {
  let joined = "";
  let found = 0;
  for (let i = 0; i < chunks.length; i++) {
    joined += chunks[i];
    if (joined.length > tail.length) break;
    if (chunks[i].length > 0 && tail.endsWith(joined)) found = i + 1;
  }
  return found;
}

export class OutputFeed {
  private held: string[] | null = [];

  // `replay`: the text was printed before the terminal was shown (the buffer).
  constructor(private readonly sink: (data: string, replay?: boolean) => void) {}

  get loading(): boolean {
    return this.held !== null;
  }

  live(chunk: string): void {
    if (this.held) this.held.push(chunk);
    else this.sink(chunk);
  }

  loaded(tail: string): void {
    const held = this.held ?? [];
    this.held = null;
    if (tail) this.sink(tail, true);
    for (const chunk of held.slice(chunksInTail(tail, held))) this.sink(chunk);
  }
}

// Large texts go to the terminal in chunks, each after the previous one was
// parsed, so a long buffer does not freeze the page.
export const WRITE_CHUNK = 64 * 1024;

export interface Writable {
  write(data: string, done?: () => void): void;
}

export class ChunkedWriter {
  private queue: { text: string; replay: boolean }[] = [];
  private busy = false;
  private disposed = false;
  // The chunk being parsed is part of a replayed buffer.
  private inReplay = false;

  constructor(private readonly term: Writable) {}

  get replaying(): boolean {
    return this.busy && this.inReplay;
  }

  write(data: string, replay = false): void {
    if (!data || this.disposed) return;
    for (let i = 0; i < data.length; i += WRITE_CHUNK) this.queue.push({ text: data.slice(i, i + WRITE_CHUNK), replay });
    this.pump();
  }

  dispose(): void {
    this.disposed = true;
    this.queue = [];
  }

  private pump(): void {
    if (this.busy || this.disposed) return;
    const next = this.queue.shift();
    if (next === undefined) return;
    this.busy = true;
    this.inReplay = next.replay;
    this.term.write(next.text, () => {
      this.busy = false;
      this.inReplay = false;
      this.pump();
    });
  }
}

// The length of the longest end of `a` that is also the start of `b`.
export function overlapLength(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  if (n === 0) return 0;
  const p = b.slice(0, n);
  // Prefix function of p (Knuth–Morris–Pratt), then run the end of a through it.
  const fail = new Array<number>(n).fill(0);
  for (let i = 1, k = 0; i < n; i++) {
    while (k > 0 && p[i] !== p[k]) k = fail[k - 1];
    if (p[i] === p[k]) k++;
    fail[i] = k;
  }
  let k = 0;
  for (let i = a.length - n; i < a.length; i++) {
    while (k > 0 && (k === n || a[i] !== p[k])) k = fail[k - 1];
    if (a[i] === p[k]) k++;
  }
  return k;
}

// Resets the terminal: screen, scrollback, modes and colours.
export const FULL_RESET = "\x1bc";

// Saved content followed by the buffer. When the saved content was taken from the same
// running program (the page was loaded again), the buffer starts with what the saved
// content ends with, and that part is shown once.
export function joinSaved(saved: string, tail: string, sameRun: boolean): string {
  if (sameRun) return saved + tail.slice(overlapLength(saved, tail));
  // A program started after the saved one begins on a clean terminal, not on its last frame.
  return saved && tail ? saved + FULL_RESET + tail : saved + tail;
}
