// The one module that talks to the native side. Every other module goes
// through `invoke` and `listen`.

export type PageMessage = { kind: "invoke"; id: number; cmd: string; args: Record<string, unknown> } | { kind: "ready" };

export type NativeMessage =
  | { kind: "result"; id: number; ok: true; value: unknown }
  | { kind: "result"; id: number; ok: false; error: unknown }
  | { kind: "event"; event: string; payload: unknown }
  | { kind: "batch"; messages: NativeMessage[] };

export interface Transport {
  // Called once when the transport becomes the active one.
  start(receive: (msg: unknown) => void, hooks: TransportHooks): void;
  send(msg: PageMessage): void;
  stop(): void;
}

export interface TransportHooks {
  // The transport is (again) able to carry messages.
  opened(): void;
  // Messages already sent may never be answered.
  lost(): void;
}

export const CONNECTION_LOST = "Bridge connection lost";

type Pending = { resolve: (v: unknown) => void; reject: (e: string) => void };
type Listener = (payload: unknown) => void;

let transport: Transport | null = null;
let isOpen = false;
let readyRequested = false;
let nextId = 1;
const pending = new Map<number, Pending>();
// Sent but not yet answered, so a lost connection can fail them.
const inFlight = new Set<number>();
// Calls made before the transport opened.
const queue: PageMessage[] = [];
const listeners = new Map<string, Set<Listener>>();

function activeTransport(): Transport {
  if (!transport) setTransport(defaultTransport());
  return transport!;
}

// Replaces the transport; calls still waiting on the old one fail.
export function setTransport(next: Transport | null): void {
  if (transport) transport.stop();
  failAll(CONNECTION_LOST, true);
  queue.length = 0;
  isOpen = false;
  transport = next;
  if (next) {
    next.start(receive, { opened, lost });
  }
}

// Told when the transport opens or loses its connection (a reconnect opens it again).
const connectionWatchers = new Set<(open: boolean) => void>();

export function watchConnection(cb: (open: boolean) => void): () => void {
  connectionWatchers.add(cb);
  return () => {
    connectionWatchers.delete(cb);
  };
}

function opened(): void {
  isOpen = true;
  for (const w of [...connectionWatchers]) w(true);
  if (readyRequested) transport?.send({ kind: "ready" });
  while (queue.length > 0 && isOpen) {
    const msg = queue.shift()!;
    if (msg.kind === "invoke") inFlight.add(msg.id);
    transport?.send(msg);
  }
}

function lost(): void {
  isOpen = false;
  for (const w of [...connectionWatchers]) w(false);
  for (const id of [...inFlight]) settle(id, false, CONNECTION_LOST);
}

function failAll(reason: string, includeQueued: boolean): void {
  for (const id of [...pending.keys()]) {
    if (includeQueued || inFlight.has(id)) settle(id, false, reason);
  }
}

function settle(id: number, ok: boolean, value: unknown): void {
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  inFlight.delete(id);
  if (ok) p.resolve(value);
  else p.reject(errorText(value));
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e === undefined || e === null) return "Unknown error";
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function post(msg: PageMessage): void {
  const t = activeTransport();
  if (isOpen) {
    if (msg.kind === "invoke") inFlight.add(msg.id);
    t.send(msg);
  } else {
    queue.push(msg);
  }
}

// Calls a native command. Rejects with the native error text (a string).
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    post({ kind: "invoke", id, cmd, args });
  });
}

// Subscribes to a native event; the returned function unsubscribes.
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const fn = cb as Listener;
  set.add(fn);
  return () => {
    const s = listeners.get(event);
    if (!s) return;
    s.delete(fn);
    if (s.size === 0) listeners.delete(event);
  };
}

// Tells the native side that listeners are installed so it may flush the
// events it held back. Repeated on every reconnect.
export function ready(): void {
  if (readyRequested) return;
  readyRequested = true;
  // An open transport hears it now. One started here says it as it opens, at once (the
  // window's) or later (the socket's), so saying it here as well would send it twice.
  if (transport && isOpen) transport.send({ kind: "ready" });
  else activeTransport();
}

function receive(raw: unknown): void {
  let msg: unknown = raw;
  if (typeof raw === "string") {
    try {
      msg = JSON.parse(raw);
    } catch {
      console.warn("bridge: unreadable message");
      return;
    }
  }
  dispatch(msg);
}

function dispatch(msg: unknown): void {
  if (!msg || typeof msg !== "object") return;
  const m = msg as Record<string, unknown>;
  if (m.kind === "batch" && Array.isArray(m.messages)) {
    // Several messages in one frame, in the order they were sent.
    for (const inner of m.messages) dispatch(inner);
  } else if (m.kind === "result" && typeof m.id === "number") {
    if (m.ok === true) settle(m.id, true, m.value ?? null);
    else settle(m.id, false, m.error);
  } else if (m.kind === "event" && typeof m.event === "string") {
    const set = listeners.get(m.event);
    if (!set) return;
    for (const cb of [...set]) {
      try {
        cb(m.payload ?? null);
      } catch (e) {
        console.error(`bridge: listener for ${m.event} failed`, e);
      }
    }
  }
}

// ---------------------------------------------------------------- transports

interface WebkitHandlers {
  webkit?: { messageHandlers?: { vorn?: { postMessage(text: string): void } } };
  __vornBridge?: { receive(msg: unknown): void };
}

// Whether the page runs in the desktop window (rather than a browser tab of the headless mode).
export function inDesktopWindow(): boolean {
  return !!(window as unknown as WebkitHandlers).webkit?.messageHandlers?.vorn;
}

function defaultTransport(): Transport {
  const w = window as unknown as WebkitHandlers;
  if (w.webkit?.messageHandlers?.vorn) return windowTransport();
  return webSocketTransport();
}

// The desktop window: messages out through the script message handler,
// answers in through window.__vornBridge.receive.
export function windowTransport(): Transport {
  const w = window as unknown as WebkitHandlers;
  return {
    start(receive, hooks) {
      w.__vornBridge = { receive };
      hooks.opened();
    },
    send(msg) {
      w.webkit!.messageHandlers!.vorn!.postMessage(JSON.stringify(msg));
    },
    stop() {
      delete w.__vornBridge;
    },
  };
}

export function bridgeSocketUrl(loc: Location = window.location): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  const token = new URLSearchParams(loc.search).get("token");
  const query = token ? `?token=${encodeURIComponent(token)}` : "";
  return `${scheme}//${loc.host}/__bridge${query}`;
}

// Headless mode: a WebSocket on the page's own origin, reconnected with backoff.
export function webSocketTransport(
  url: string = bridgeSocketUrl(),
  makeSocket: (url: string) => WebSocket = (u) => new WebSocket(u),
): Transport {
  let socket: WebSocket | null = null;
  let stopped = false;
  let delay = 250;
  let timer: ReturnType<typeof setTimeout> | null = null;

  function connect(receive: (m: unknown) => void, hooks: TransportHooks) {
    const ws = makeSocket(url);
    socket = ws;
    ws.onopen = () => {
      delay = 250;
      hooks.opened();
    };
    ws.onmessage = (ev) => receive(ev.data);
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      hooks.lost();
      if (stopped) return;
      timer = setTimeout(() => connect(receive, hooks), delay);
      delay = Math.min(delay * 2, 5000);
    };
  }

  return {
    start(receive, hooks) {
      connect(receive, hooks);
    },
    send(msg) {
      socket?.send(JSON.stringify(msg));
    },
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      const ws = socket;
      socket = null;
      ws?.close();
    },
  };
}

// In-memory transport for tests: records what the page sends and lets the
// test answer as the native side would.
export class MemoryTransport implements Transport {
  sent: PageMessage[] = [];
  private receiveFn: ((m: unknown) => void) | null = null;
  private hooks: TransportHooks | null = null;
  // Optional native side: called for every message the page sends.
  onSend: ((msg: PageMessage, t: MemoryTransport) => void) | null = null;

  constructor(private openAtStart = true) {}

  start(receive: (m: unknown) => void, hooks: TransportHooks): void {
    this.receiveFn = receive;
    this.hooks = hooks;
    if (this.openAtStart) hooks.opened();
  }
  send(msg: PageMessage): void {
    // Copy so later mutation by the page cannot change the record.
    this.sent.push(JSON.parse(JSON.stringify(msg)));
    this.onSend?.(msg, this);
  }
  stop(): void {
    this.receiveFn = null;
  }
  open(): void {
    this.hooks?.opened();
  }
  drop(): void {
    this.hooks?.lost();
  }
  deliver(msg: NativeMessage | string): void {
    this.receiveFn?.(msg);
  }
  resolve(id: number, value: unknown): void {
    this.deliver({ kind: "result", id, ok: true, value });
  }
  fail(id: number, error: string): void {
    this.deliver({ kind: "result", id, ok: false, error });
  }
  emit(event: string, payload: unknown = null): void {
    this.deliver({ kind: "event", event, payload });
  }
  invokes(cmd?: string) {
    return this.sent.filter(
      (m): m is Extract<PageMessage, { kind: "invoke" }> => m.kind === "invoke" && (cmd === undefined || m.cmd === cmd),
    );
  }
}

// Test helper: forget listeners and the ready flag between test cases.
export function resetBridgeForTests(): void {
  setTransport(null);
  listeners.clear();
  readyRequested = false;
}
