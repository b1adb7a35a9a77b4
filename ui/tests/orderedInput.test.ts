import { describe, expect, it } from "vitest";
import { orderedInput } from "../src/terminal/orderedInput";

// A native side that answers writes in the reverse order they came in, as concurrent
// commands may.
function reversingNative() {
  const received: string[] = [];
  const waiting: Array<() => void> = [];
  const send = (data: string) =>
    new Promise<void>((resolve) => {
      waiting.push(() => {
        received.push(data);
        resolve();
      });
    });
  const answerAll = async () => {
    while (waiting.length > 0) {
      const batch = waiting.splice(0).reverse();
      for (const answer of batch) answer();
      await new Promise((r) => setTimeout(r, 0));
    }
  };
  return { received, send, answerAll };
}

describe("orderedInput", () => {
  it("delivers a burst of keys in the order typed, however the writes are answered", async () => {
    const native = reversingNative();
    const input = orderedInput(native.send, () => {});
    for (const key of "write two") input(key);
    await native.answerAll();
    expect(native.received.join("")).toBe("write two");
    // The first key goes at once; the rest wait for it and go together.
    expect(native.received).toEqual(["w", "rite two"]);
  });

  it("goes on after a failed write and reports the failure", async () => {
    const errors: unknown[] = [];
    const sent: string[] = [];
    let fail = true;
    const input = orderedInput(async (d) => {
      sent.push(d);
      if (fail) {
        fail = false;
        throw new Error("closed");
      }
    }, (e) => errors.push(e));
    input("a");
    input("b");
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["a", "b"]);
    expect(errors).toHaveLength(1);
  });
});
