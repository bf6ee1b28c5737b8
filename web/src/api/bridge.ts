// The page's only way to the host. Everything the page asks of the client goes
// through `invoke`, `listen`, `openFile` and `writeText`; the default implementation
// speaks the host's local HTTP routes, and tests install a scripted one instead.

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
}

async function readReply(response: Response): Promise<unknown> {
  const text = await response.text();
  if (text.trim() === "") {
    if (response.ok) return null;
    throw new Error(`HTTP ${response.status}`);
  }
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    throw new Error(response.ok ? "host reply is not JSON" : `HTTP ${response.status}`);
  }
  if (body !== null && typeof body === "object") {
    if ("err" in body) throw (body as { err: unknown }).err;
    if ("ok" in body) return (body as { ok: unknown }).ok;
  }
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return body;
}

async function post(path: string, body: unknown): Promise<unknown> {
  const response = await fetch(path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return readReply(response);
}

/** One EventSource for the page, opened with the first listener and closed with the last. */
class EventStream {
  private source: EventSource | null = null;
  private count = 0;

  add(event: string, handler: (payload: unknown) => void): Unlisten {
    if (!this.source) this.source = new EventSource("/api/events", { withCredentials: true });
    const source = this.source;
    const onMessage = (message: MessageEvent) => {
      let payload: unknown;
      try {
        payload = JSON.parse(String(message.data));
      } catch {
        return;
      }
      handler(payload);
    };
    source.addEventListener(event, onMessage as EventListener);
    this.count += 1;
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      source.removeEventListener(event, onMessage as EventListener);
      this.count -= 1;
      if (this.count === 0 && this.source === source) {
        source.close();
        this.source = null;
      }
    };
  }
}

export function createHttpBridge(): Bridge {
  const events = new EventStream();
  return {
    invoke: (command, args) => post(`/api/invoke/${encodeURIComponent(command)}`, args ?? {}),
    listen: async (event, handler) => events.add(event, handler),
    openFile: async (filters) => {
      const answer = await post("/api/dialog/open-file", { filters });
      return typeof answer === "string" ? answer : null;
    },
    writeText: async (text) => {
      await post("/api/clipboard", { text });
    },
  };
}

let current: Bridge | null = null;

function bridge(): Bridge {
  if (!current) current = createHttpBridge();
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
