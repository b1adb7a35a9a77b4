// A buffer shown again holds the queries its program asked long ago (device attributes,
// the cursor's place, colours, modes). Answering them again would type the answers into
// the program running now, so while a buffer is replayed the terminal answers none.
import type { IDisposable, IFunctionIdentifier } from "@xterm/xterm";

export interface ParserLike {
  registerCsiHandler(id: IFunctionIdentifier, cb: (params: (number | number[])[]) => boolean): IDisposable;
  registerDcsHandler(id: IFunctionIdentifier, cb: (data: string, params: (number | number[])[]) => boolean): IDisposable;
  registerOscHandler(ident: number, cb: (data: string) => boolean): IDisposable;
}

// The sequences a terminal answers by writing to the program.
const CSI_QUERIES: IFunctionIdentifier[] = [
  { final: "c" }, // primary device attributes
  { prefix: ">", final: "c" }, // secondary
  { prefix: "=", final: "c" }, // tertiary
  { final: "n" }, // status and cursor position reports
  { prefix: "?", final: "n" },
  { intermediates: "$", final: "p" }, // mode reports
  { prefix: "?", intermediates: "$", final: "p" },
  { prefix: ">", final: "q" }, // terminal name and version
  { final: "t" }, // window reports
];
const DCS_QUERIES: IFunctionIdentifier[] = [{ intermediates: "$", final: "q" }]; // setting reports
// Colour queries: a palette entry, the foreground, background and cursor colours.
const OSC_QUERIES = [4, 10, 11, 12];

// Handlers that take (and so drop) the queries while `replaying()`; otherwise the terminal's
// own handlers answer as usual.
export function muteReplayAnswers(parser: ParserLike, replaying: () => boolean): () => void {
  const subs: IDisposable[] = [
    ...CSI_QUERIES.map((id) => parser.registerCsiHandler(id, () => replaying())),
    ...DCS_QUERIES.map((id) => parser.registerDcsHandler(id, () => replaying())),
    ...OSC_QUERIES.map((n) => parser.registerOscHandler(n, (data) => replaying() && data.includes("?"))),
  ];
  return () => subs.forEach((s) => s.dispose());
}
