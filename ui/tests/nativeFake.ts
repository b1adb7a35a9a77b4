import { MemoryTransport, setTransport, type PageMessage } from "../src/bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

// A native side with a handler per command. A thrown text becomes the
// command's error; a returned promise answers when it settles.
export function fakeNative(handlers: Record<string, Handler>): MemoryTransport {
  const t = new MemoryTransport();
  t.onSend = (m: PageMessage, tr) => {
    if (m.kind !== "invoke") return;
    const h = handlers[m.cmd];
    if (!h) return tr.fail(m.id, `Command ${m.cmd} not found`);
    let out: unknown;
    try {
      out = h(m.args);
    } catch (e) {
      return tr.fail(m.id, String(e));
    }
    if (out instanceof Promise)
      out.then(
        (v) => tr.resolve(m.id, v),
        (e) => tr.fail(m.id, String(e)),
      );
    else tr.resolve(m.id, out);
  };
  setTransport(t);
  return t;
}

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise<void>((r) => setTimeout(r, 0));
