// The page's only way to the host. Everything the page asks of the client goes
// through `invoke`, `listen`, `openFile` and `writeText`; the default implementation
// speaks over the host's one WebSocket per page, and tests install a scripted one instead.
//
// On the socket every call carries an id and its answer comes back under the same id, in
// whatever order the calls end; the core's events arrive on the same socket, in order.

export type Unlisten = () => void;

export interface OpenFileFilter {
  name: string;
  extensions: string[];
}

export interface Bridge {
  /** Runs a named command; resolves with its reply, rejects with the rejection value as sent. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Registers a handler for a named core event; resolves once it is registered. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  /** The native open-file dialog: the chosen path, or null when cancelled. */
  openFile(filters: OpenFileFilter[]): Promise<string | null>;
  /** Puts text on the system clipboard. */
  writeText(text: string): Promise<void>;
  /**
   * Runs `handler` each time the way to the host is back after it was lost. Events sent
   * meanwhile never arrive, so whoever shows the host's state reads it again.
   */
  onReconnect(handler: () => void): Unlisten;
  /** Runs `handler` with the state of the way to the host now, and again on each change. */
  onLinkState(handler: (state: LinkState) => void): Unlisten;
}

/**
 * The way to the host: "up" while it works (or nothing has failed yet); "down" from the loss
 * of the socket until one opens again; "gone" when no socket could be made again for a
 * while, or the host refused the page: the client this page belonged to has ended, and a
 * client started since serves another page. A socket that opens later brings "up" back.
 */
export type LinkState = "up" | "down" | "gone";

/** The rejection of a call whose socket closed before it was answered. */
export const connectionLostText = "与客户端的连接已断开，请重试";

export interface SocketBridgeOptions {
  /** The socket's address; by default the host's socket beside the page. */
  url?: () => string;
  /** The first wait before a reconnect, doubled after each failed one up to `maxRetryMs`. */
  retryMs?: number;
  maxRetryMs?: number;
  /** How long no socket can be made before the host counts as gone. */
  goneAfterMs?: number;
  /**
   * Asked after each socket that did not open: whether the host refused the page (the
   * browser does not say why an upgrade failed). By default the socket's address is asked
   * over plain HTTP: a host that no longer knows this page's session answers 403.
   */
  refused?: () => Promise<boolean>;
}

function defaultUrl(): string {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}/api/socket`;
}

/** Whether the host at the socket's address refuses this page: asked over plain HTTP. */
async function refusedAt(socketUrl: string): Promise<boolean> {
  const answer = await fetch(socketUrl.replace(/^ws/, "http"), { credentials: "same-origin", cache: "no-store" });
  return answer.status === 403;
}

type Handler = (payload: unknown) => void;

/** Calls each of `handlers`; one handler's failure leaves the others informed. */
function tellEach<A extends unknown[]>(handlers: Set<(...args: A) => void>, ...args: A): void {
  for (const handler of [...handlers]) {
    try {
      handler(...args);
    } catch {
      // The others are still told.
    }
  }
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

/**
 * The page's socket: opened with the first call or listener. When it closes, or cannot be
 * made, the calls in flight reject with `connectionLostText` (or the failure) and are never
 * sent; while listeners are registered it is opened again (they stay registered and receive
 * the events of the new socket), and a later call opens it anyway. A socket that opens after
 * one was lost tells the reconnect handlers. The link state follows: "down" at the loss, "gone"
 * once the sockets that did not open have gone on for `goneAfterMs` since, or at once when the
 * host refused the page, and "up" again when one opens.
 */
class PageSocket {
  private socket: WebSocket | null = null;
  private open = false;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private queued: string[] = [];
  private readonly listeners = new Map<string, Set<Handler>>();
  private listenerCount = 0;
  private readonly reconnectHandlers = new Set<() => void>();
  /** A socket closed or could not be made since the last one opened. */
  private lost = false;
  /** When the first socket was lost since the last one opened. */
  private lostAt = 0;
  private link: LinkState = "up";
  private readonly linkHandlers = new Set<(state: LinkState) => void>();
  private settled: Array<() => void> = [];
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retryMs: number;

  constructor(
    private readonly url: () => string,
    private readonly firstRetryMs: number,
    private readonly maxRetryMs: number,
    private readonly goneAfterMs: number,
    private readonly refused: () => Promise<boolean>,
  ) {
    this.retryMs = firstRetryMs;
  }

  call(message: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    const text = JSON.stringify({ id, ...message });
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.connect();
      // A socket that could not be made has rejected the call already.
      if (!this.pending.has(id)) return;
      if (this.open && this.socket) this.socket.send(text);
      else this.queued.push(text);
    });
  }

  async listen(event: string, handler: Handler): Promise<Unlisten> {
    // One registration per call, even when the same handler is registered twice.
    const entry: Handler = (payload) => handler(payload);
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(entry);
    this.listenerCount += 1;
    this.connect();
    // Registered now; wait only for a socket that is still opening.
    if (!this.open && this.socket) await new Promise<void>((resolve) => this.settled.push(resolve));
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      this.listeners.get(event)?.delete(entry);
      this.listenerCount -= 1;
      if (this.listenerCount === 0 && this.pending.size === 0) this.shutDown();
    };
  }

  onReconnect(handler: () => void): Unlisten {
    // One registration per call, as for the event listeners.
    const entry = () => handler();
    this.reconnectHandlers.add(entry);
    return () => {
      this.reconnectHandlers.delete(entry);
    };
  }

  onLinkState(handler: (state: LinkState) => void): Unlisten {
    const entry = (state: LinkState) => handler(state);
    this.linkHandlers.add(entry);
    entry(this.link);
    return () => {
      this.linkHandlers.delete(entry);
    };
  }

  private setLink(state: LinkState): void {
    if (this.link === state) return;
    this.link = state;
    tellEach(this.linkHandlers, state);
  }

  private markLost(): void {
    if (!this.lost) {
      this.lost = true;
      this.lostAt = Date.now();
    }
    if (this.link === "up") this.setLink("down");
  }

  /** A socket that never opened: the host may be gone for good. */
  private notMade(): void {
    this.markLost();
    if (this.link === "gone") return;
    if (Date.now() - this.lostAt >= this.goneAfterMs) return this.setLink("gone");
    const since = this.lostAt;
    Promise.resolve()
      .then(() => this.refused())
      .then(
        (refused) => {
          if (refused && this.lost && this.lostAt === since) this.setLink("gone");
        },
        () => {},
      );
  }

  private connect(): void {
    if (this.socket) return;
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    let socket: WebSocket;
    try {
      socket = new WebSocket(this.url());
    } catch (err) {
      this.notMade();
      this.failAll(err instanceof Error ? err : new Error(String(err)));
      this.retryForListeners();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.open = true;
      this.retryMs = this.firstRetryMs;
      for (const text of this.queued.splice(0)) socket.send(text);
      this.settle();
      this.setLink("up");
      if (this.lost) {
        this.lost = false;
        tellEach(this.reconnectHandlers);
      }
    };
    socket.onmessage = (message: MessageEvent) => {
      if (this.socket === socket) this.receive(message.data);
    };
    socket.onclose = () => this.closed(socket);
  }

  private receive(data: unknown): void {
    let message: unknown;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    if (message === null || typeof message !== "object") return;
    const m = message as Record<string, unknown>;
    if (typeof m.id === "number") {
      const call = this.pending.get(m.id);
      if (!call) return;
      this.pending.delete(m.id);
      if ("err" in m) call.reject(m.err);
      else call.resolve("ok" in m ? m.ok : null);
      return;
    }
    if (typeof m.event === "string") {
      for (const handler of [...(this.listeners.get(m.event) ?? [])]) handler(m.payload);
    }
  }

  private closed(socket: WebSocket): void {
    if (this.socket !== socket) return;
    const opened = this.open;
    this.socket = null;
    this.open = false;
    if (opened) this.markLost();
    else this.notMade();
    this.failAll(new Error(connectionLostText));
    this.retryForListeners();
  }

  /** While listeners are registered, tries again after the current wait, doubling it. */
  private retryForListeners(): void {
    if (this.listenerCount === 0 || this.retryTimer !== null) return;
    const wait = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, this.maxRetryMs);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      this.connect();
    }, wait);
  }

  private failAll(error: Error): void {
    this.queued = [];
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const call of calls) call.reject(error);
    this.settle();
  }

  private settle(): void {
    for (const resolve of this.settled.splice(0)) resolve();
  }

  private shutDown(): void {
    if (this.retryTimer !== null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
    const socket = this.socket;
    this.socket = null;
    this.open = false;
    this.queued = [];
    this.settle();
    socket?.close();
  }
}

export function createSocketBridge(options: SocketBridgeOptions = {}): Bridge {
  const url = options.url ?? defaultUrl;
  const socket = new PageSocket(
    url,
    options.retryMs ?? 500,
    options.maxRetryMs ?? 5000,
    options.goneAfterMs ?? 30_000,
    options.refused ?? (() => refusedAt(url())),
  );
  return {
    invoke: (command, args) => socket.call({ kind: "invoke", command, args: args ?? {} }),
    listen: (event, handler) => socket.listen(event, handler),
    openFile: async (filters) => {
      const answer = await socket.call({ kind: "open_file", filters });
      return typeof answer === "string" ? answer : null;
    },
    writeText: async (text) => {
      await socket.call({ kind: "write_clipboard", text });
    },
    onReconnect: (handler) => socket.onReconnect(handler),
    onLinkState: (handler) => socket.onLinkState(handler),
  };
}

let current: Bridge | null = null;

function bridge(): Bridge {
  if (!current) current = createSocketBridge();
  return current;
}

/** Replaces the host bridge (tests, or another host). */
export function setBridge(next: Bridge | null): void {
  current = next;
}

export const invoke = (command: string, args?: Record<string, unknown>) => bridge().invoke(command, args);
export const listen = (event: string, handler: (payload: unknown) => void) => bridge().listen(event, handler);
export const openFile = (filters: OpenFileFilter[]) => bridge().openFile(filters);
export const writeText = (text: string) => bridge().writeText(text);
export const onReconnect = (handler: () => void) => bridge().onReconnect(handler);
export const onLinkState = (handler: (state: LinkState) => void) => bridge().onLinkState(handler);
