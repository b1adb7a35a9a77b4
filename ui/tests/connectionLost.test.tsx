import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { resetBridgeForTests, setTransport, webSocketTransport } from "../src/bridge";
import { ConnectionLost } from "../src/components/ConnectionLost";

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((e: { data: string }) => void) | null = null;
  constructor(public url: string) {
    FakeSocket.all.push(this);
  }
  send() {}
  close() {}
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  FakeSocket.all = [];
  resetBridgeForTests();
});

describe("a lost connection", () => {
  it("covers the interface with the news, and the page loads afresh once the program answers again", () => {
    vi.useFakeTimers();
    const reload = vi.fn();
    render(<ConnectionLost reload={reload} />);
    act(() => setTransport(webSocketTransport("ws://h/__bridge", (u) => new FakeSocket(u) as unknown as WebSocket)));
    act(() => FakeSocket.all[0].onopen!());
    expect(screen.queryByRole("alert")).toBeNull();

    // The program quit: the socket closes and every later attempt fails.
    act(() => FakeSocket.all[0].onclose!());
    expect(screen.getByRole("alert").textContent).toContain("Connection to Vorn lost");
    act(() => void vi.runOnlyPendingTimers());
    act(() => FakeSocket.all[1].onclose!());
    expect(screen.getByRole("alert").textContent).toContain("Reconnecting");
    expect(reload).not.toHaveBeenCalled();

    act(() => void vi.runOnlyPendingTimers());
    act(() => FakeSocket.all[2].onopen!());
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("still loads afresh when the page drew itself again while the connection was lost", () => {
    vi.useFakeTimers();
    const reload = vi.fn();
    const { rerender } = render(<ConnectionLost reload={() => reload()} />);
    act(() => setTransport(webSocketTransport("ws://h/__bridge", (u) => new FakeSocket(u) as unknown as WebSocket)));
    act(() => FakeSocket.all[0].onopen!());
    act(() => FakeSocket.all[0].onclose!());
    // A new reload function on each drawing, as the default one is.
    rerender(<ConnectionLost reload={() => reload()} />);
    act(() => void vi.runOnlyPendingTimers());
    act(() => FakeSocket.all[1].onopen!());
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("a page that never lost its connection is not reloaded when it first opens", () => {
    const reload = vi.fn();
    render(<ConnectionLost reload={reload} />);
    act(() => setTransport(webSocketTransport("ws://h/__bridge", (u) => new FakeSocket(u) as unknown as WebSocket)));
    act(() => FakeSocket.all[0].onopen!());
    expect(reload).not.toHaveBeenCalled();
    expect(screen.queryByTestId("connection-lost")).toBeNull();
  });
});
