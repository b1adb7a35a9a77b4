// Keystrokes of one terminal reach its program in the order they were typed. Each write is
// its own command and the native side runs commands concurrently, so a burst sent at once
// could arrive shuffled: one write is in flight at a time, and what is typed meanwhile
// goes out together as the next one.
export function orderedInput(
  send: (data: string) => Promise<unknown>,
  onError: (e: unknown) => void,
): (data: string) => void {
  let inFlight = false;
  let pending = "";
  const flush = () => {
    if (inFlight || pending === "") return;
    const data = pending;
    pending = "";
    inFlight = true;
    send(data)
      .catch(onError)
      .finally(() => {
        inFlight = false;
        flush();
      });
  };
  return (data: string) => {
    pending += data;
    flush();
  };
}
