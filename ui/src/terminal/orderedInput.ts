// The native side may run commands in any order, so keystrokes sent as separate writes can
// arrive shuffled. One write per target is in flight at a time; what is typed meanwhile
// goes out together after it, in order.
const queues = new Map<string, { busy: boolean; pending: string }>();

export function sendInOrder(key: string, data: string, send: (data: string) => Promise<unknown>, onError: (e: unknown) => void): void {
  let q = queues.get(key);
  if (!q) queues.set(key, (q = { busy: false, pending: "" }));
  q.pending += data;
  if (!q.busy) pump(key, q, send, onError);
}

function pump(
  key: string,
  q: { busy: boolean; pending: string },
  send: (data: string) => Promise<unknown>,
  onError: (e: unknown) => void,
): void {
  const data = q.pending;
  q.pending = "";
  q.busy = true;
  send(data)
    .catch(onError)
    .finally(() => {
      q.busy = false;
      if (q.pending) pump(key, q, send, onError);
      else queues.delete(key);
    });
}
