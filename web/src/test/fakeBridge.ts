import type { Bridge, LinkState, OpenFileFilter, Unlisten } from "../api/bridge";
import { connectionLostText, setBridge } from "../api/bridge";

export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface Pending {
  args: Record<string, unknown> | undefined;
  resolve: (value: unknown) => void;
  reject: (value: unknown) => void;
}

type Handler = (args: Record<string, unknown> | undefined) => unknown;

/**
 * A scripted host: records every command, answers from per-command scripts,
 * holds calls open on request, and emits events to the page's listeners. `drop` and
 * `restore` play a socket that goes away and comes back, `gone` a host that stays away.
 */
export class FakeBridge implements Bridge {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();
  private held = new Map<string, Pending[]>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private reconnectHandlers = new Set<() => void>();
  private linkHandlers = new Set<(state: LinkState) => void>();
  private link: LinkState = "up";
  private down = false;
  failListen = new Set<string>();
  fileChoice: unknown = null;
  fileFilters: OpenFileFilter[][] = [];
  clipboard: string[] = [];
  clipboardFailure: unknown = undefined;

  /** Answers every call of `command` with `value` (a function gets the arguments). */
  reply(command: string, value: unknown): this {
    this.handlers.set(command, typeof value === "function" ? (value as Handler) : () => value);
    return this;
  }

  /** Answers with a sequence of values, the last one repeating. */
  replies(command: string, ...values: unknown[]): this {
    let i = 0;
    this.handlers.set(command, () => values[Math.min(i++, values.length - 1)]);
    return this;
  }

  /** Rejects every call of `command` with `value`, unchanged. */
  reject(command: string, value: unknown): this {
    this.handlers.set(command, () => Promise.reject(value));
    return this;
  }

  /** Keeps every call of `command` open until the test settles it through `pending`. */
  hold(command: string): this {
    this.held.set(command, []);
    this.handlers.set(command, (args) => {
      return new Promise((resolve, reject) => this.held.get(command)!.push({ args, resolve, reject }));
    });
    return this;
  }

  pending(command: string): Pending[] {
    return this.held.get(command) ?? [];
  }

  callsOf(command: string): Call[] {
    return this.calls.filter((c) => c.command === command);
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }

  /** The socket goes away: held calls and calls from now on reject, events are lost. */
  drop(): void {
    this.down = true;
    this.setLink("down");
    for (const calls of this.held.values()) {
      for (const call of calls.splice(0)) call.reject(new Error(connectionLostText));
    }
  }

  /** The socket stays away: the host the page belonged to has gone for good. */
  gone(): void {
    if (!this.down) this.drop();
    this.setLink("gone");
  }

  /** The socket is back: the page's reconnect handlers run. */
  restore(): void {
    this.down = false;
    this.setLink("up");
    for (const handler of [...this.reconnectHandlers]) handler();
  }

  private setLink(state: LinkState): void {
    if (this.link === state) return;
    this.link = state;
    for (const handler of [...this.linkHandlers]) handler(state);
  }

  invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ command, args });
    if (this.down) return Promise.reject(new Error(connectionLostText));
    const handler = this.handlers.get(command);
    if (!handler) return Promise.reject(`unscripted command ${command}`);
    try {
      return Promise.resolve(handler(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    if (this.failListen.has(event)) return Promise.reject(new Error(`cannot listen to ${event}`));
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const own = (payload: unknown) => handler(payload);
    set.add(own);
    return Promise.resolve(() => {
      set!.delete(own);
    });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    if (this.down) return;
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  onReconnect(handler: () => void): Unlisten {
    const own = () => handler();
    this.reconnectHandlers.add(own);
    return () => {
      this.reconnectHandlers.delete(own);
    };
  }

  onLinkState(handler: (state: LinkState) => void): Unlisten {
    const own = (state: LinkState) => handler(state);
    this.linkHandlers.add(own);
    own(this.link);
    return () => {
      this.linkHandlers.delete(own);
    };
  }

  linkHandlerCount(): number {
    return this.linkHandlers.size;
  }

  reconnectHandlerCount(): number {
    return this.reconnectHandlers.size;
  }

  openFile(filters: OpenFileFilter[]): Promise<string | null> {
    this.fileFilters.push(filters);
    return Promise.resolve(this.fileChoice as string | null);
  }

  writeText(text: string): Promise<void> {
    if (this.clipboardFailure !== undefined) return Promise.reject(this.clipboardFailure);
    this.clipboard.push(text);
    return Promise.resolve();
  }
}

export function installFakeBridge(): FakeBridge {
  const bridge = new FakeBridge();
  setBridge(bridge);
  return bridge;
}
