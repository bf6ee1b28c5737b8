import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { connectionLostText, createSocketBridge, type LinkState } from "./bridge";

/** The host's side of the page's socket, driven by the test. */
class FakeSocket {
  static instances: FakeSocket[] = [];
  sent: Array<Record<string, unknown>> = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(public url: string) {
    FakeSocket.instances.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.closed = true;
  }
  // What the host does.
  accept() {
    this.onopen?.();
  }
  push(message: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: typeof message === "string" ? message : JSON.stringify(message) }));
  }
  drop() {
    this.closed = true;
    this.onclose?.();
  }
  idOf(kind: string, command?: string): number {
    const call = this.sent.find((m) => m.kind === kind && (command === undefined || m.command === command));
    if (!call) throw new Error(`no ${kind} ${command ?? ""} sent`);
    return call.id as number;
  }
}

const latest = () => FakeSocket.instances[FakeSocket.instances.length - 1];
const flush = () => new Promise((r) => setTimeout(r, 0));

/** On the fake clock: the next socket is made exactly `ms` from now, not a moment earlier. */
function expectNextTryAfter(ms: number) {
  const before = FakeSocket.instances.length;
  vi.advanceTimersByTime(ms - 1);
  expect(FakeSocket.instances).toHaveLength(before);
  vi.advanceTimersByTime(1);
  expect(FakeSocket.instances).toHaveLength(before + 1);
}

/** The host's answer to the page's plain-HTTP question after a socket that did not open. */
let probe: ReturnType<typeof vi.fn>;

describe("socket bridge", () => {
  beforeEach(() => {
    vi.stubGlobal("WebSocket", FakeSocket);
    FakeSocket.instances = [];
    // No host is listening: the question fails as a closed port makes it fail.
    probe = vi.fn(() => Promise.reject(new TypeError("Failed to fetch")));
    vi.stubGlobal("fetch", probe);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("opens one socket beside the page and sends the calls made before it opened", async () => {
    const bridge = createSocketBridge();
    const a = bridge.invoke("switch_node", { tag: "香港 01", id: "p1" });
    const b = bridge.invoke("disconnect");
    expect(FakeSocket.instances).toHaveLength(1);
    expect(latest().url).toBe(`ws://${location.host}/api/socket`);
    expect(latest().sent).toEqual([]);
    latest().accept();
    expect(latest().sent).toEqual([
      { id: 1, kind: "invoke", command: "switch_node", args: { tag: "香港 01", id: "p1" } },
      { id: 2, kind: "invoke", command: "disconnect", args: {} },
    ]);
    latest().push({ id: 2, ok: null });
    latest().push({ id: 1, ok: { state: "idle", uptime_seconds: null } });
    await expect(b).resolves.toBeNull();
    await expect(a).resolves.toEqual({ state: "idle", uptime_seconds: null });
    expect(FakeSocket.instances).toHaveLength(1);
  });

  it("matches answers to their calls by id, in any order", async () => {
    const bridge = createSocketBridge();
    const calls = ["nodes_test", "profile_refresh", "profiles_list"].map((c) => bridge.invoke(c, { id: c }));
    latest().accept();
    const socket = latest();
    // The quick one first, the slow ones later and the other way round; unknown ids and
    // stray text are ignored.
    socket.push({ id: socket.idOf("invoke", "profiles_list"), ok: ["list"] });
    socket.push({ id: 99, ok: "nobody's" });
    socket.push("not json");
    socket.push({ id: socket.idOf("invoke", "profile_refresh"), ok: "refreshed" });
    socket.push({ id: socket.idOf("invoke", "nodes_test"), ok: "measured" });
    await expect(Promise.all(calls)).resolves.toEqual(["measured", "refreshed", ["list"]]);
  });

  it.each([
    ["an AppError record", { code: "BUSY", message: "上一次连接还没结束", reason: "", hint: "等它完成，或者先断开。" }],
    ["a plain string", "UPDATE_NOT_READY"],
    ["a dispatch failure", "Command nope not found"],
    ["an empty text", ""],
    ["null", null],
  ])("rejects with %s unchanged", async (_, rejection) => {
    const bridge = createSocketBridge();
    const call = bridge.invoke("x");
    latest().accept();
    latest().push({ id: 1, err: rejection });
    await expect(call).rejects.toStrictEqual(rejection);
  });

  it("open-file answers the chosen path, and anything but one text counts as cancelled", async () => {
    const bridge = createSocketBridge();
    const filters = [{ name: "sing-box 配置", extensions: ["json"] }];
    const chosen = bridge.openFile(filters);
    latest().accept();
    expect(latest().sent[0]).toEqual({ id: 1, kind: "open_file", filters });
    latest().push({ id: 1, ok: "C:\\a.json" });
    await expect(chosen).resolves.toBe("C:\\a.json");
    for (const answer of [null, ["a", "b"], { ok: null }]) {
      const cancelled = bridge.openFile([]);
      latest().push({ id: latest().sent[latest().sent.length - 1].id, ok: answer });
      await expect(cancelled).resolves.toBeNull();
    }
  });

  it("clipboard writes send the text; a failure is a rejection", async () => {
    const bridge = createSocketBridge();
    const written = bridge.writeText("127.0.0.1:7890");
    latest().accept();
    expect(latest().sent[0]).toEqual({ id: 1, kind: "write_clipboard", text: "127.0.0.1:7890" });
    latest().push({ id: 1, ok: null });
    await expect(written).resolves.toBeUndefined();
    const failed = bridge.writeText("x");
    latest().push({ id: 2, err: "剪贴板被其他程序占用" });
    await expect(failed).rejects.toBe("剪贴板被其他程序占用");
  });

  it("delivers named events in order to their listeners and closes the socket with the last one", async () => {
    const bridge = createSocketBridge();
    const seen: unknown[] = [];
    const registered = bridge.listen("connection-changed", (p) => seen.push(p));
    latest().accept();
    const off1 = await registered;
    const off2 = await bridge.listen("action-error", (p) => seen.push(["error", p]));
    expect(FakeSocket.instances).toHaveLength(1);
    const socket = latest();
    socket.push({ event: "connection-changed", payload: { state: "connecting" } });
    socket.push({ event: "traffic-changed", payload: { up: 1 } });
    socket.push({ event: "action-error", payload: { code: "WAKE_UNREACHABLE" } });
    socket.push({ event: "connection-changed", payload: { state: "connected" } });
    off1();
    off1();
    socket.push({ event: "connection-changed", payload: { state: "idle" } });
    expect(seen).toEqual([{ state: "connecting" }, ["error", { code: "WAKE_UNREACHABLE" }], { state: "connected" }]);
    expect(socket.closed).toBe(false);
    off2();
    expect(socket.closed).toBe(true);
  });

  it("when the socket closes, calls in flight reject clearly, and it reconnects for its listeners", async () => {
    vi.useFakeTimers();
    const bridge = createSocketBridge({ retryMs: 100, maxRetryMs: 400 });
    const seen: unknown[] = [];
    const registered = bridge.listen("profiles-changed", (p) => seen.push(p));
    latest().accept();
    await registered;
    const inFlight = bridge.invoke("nodes_test", { id: "p1" });
    const first = latest();
    first.drop();
    await expect(inFlight).rejects.toThrow(connectionLostText);
    // A late answer on the old socket goes nowhere.
    first.push({ id: 1, ok: "late" });

    // Reconnect attempts back off while the host is away.
    expectNextTryAfter(100);
    latest().drop();
    expectNextTryAfter(200);

    // Back: the listener gets the new socket's events, and calls go through again.
    latest().accept();
    latest().push({ event: "profiles-changed", payload: null });
    expect(seen).toEqual([null]);
    const again = bridge.invoke("profiles_list");
    expect(latest().sent).toEqual([{ id: 2, kind: "invoke", command: "profiles_list", args: {} }]);
    latest().push({ id: 2, ok: [] });
    await expect(again).resolves.toEqual([]);
  });

  it("a call made while no socket is open opens one, and a socket that never opens rejects it", async () => {
    const bridge = createSocketBridge();
    const call = bridge.invoke("profiles_list");
    latest().drop();
    await expect(call).rejects.toThrow(connectionLostText);
    await flush();
    // Without listeners nothing reconnects by itself; the next call does, and only it is sent.
    expect(FakeSocket.instances).toHaveLength(1);
    const next = bridge.invoke("profiles_list");
    expect(FakeSocket.instances).toHaveLength(2);
    latest().accept();
    expect(latest().sent).toEqual([{ id: 2, kind: "invoke", command: "profiles_list", args: {} }]);
    latest().push({ id: 2, ok: [] });
    await expect(next).resolves.toEqual([]);
  });

  it("a call whose socket closes before it opens is never sent on the socket its listeners reopen", async () => {
    vi.useFakeTimers();
    const bridge = createSocketBridge({ retryMs: 100 });
    const registered = bridge.listen("connection-changed", () => {});
    const connect = bridge.invoke("connect", { id: "p1" });
    const opening = latest();
    opening.drop();
    await expect(connect).rejects.toThrow(connectionLostText);
    await registered;

    // The user was told it failed: sending it now would connect behind their back.
    expectNextTryAfter(100);
    latest().accept();
    expect(latest().sent).toEqual([]);
    expect(opening.sent).toEqual([]);
  });

  it("a call that the last listener's leaving would strand is still answered", async () => {
    const bridge = createSocketBridge();
    const registered = bridge.listen("connection-changed", () => {});
    latest().accept();
    const off = await registered;
    const call = bridge.invoke("nodes_test", { id: "p1" });
    off();
    // The socket stays for the answer.
    expect(latest().closed).toBe(false);
    latest().push({ id: 1, ok: [{ tag: "香港 01", delay_ms: 80, error: null }] });
    await expect(call).resolves.toEqual([{ tag: "香港 01", delay_ms: 80, error: null }]);
  });

  it("tells its reconnect handlers each time a socket opens after one was lost, and never at the first open", async () => {
    vi.useFakeTimers();
    const bridge = createSocketBridge();
    const reconnects: number[] = [];
    // A handler reads the host's state again at once, on the new socket.
    bridge.onReconnect(() => {
      reconnects.push(FakeSocket.instances.length);
      void bridge.invoke("connection_status").catch(() => {});
    });
    const dropped = vi.fn();
    const offDropped = bridge.onReconnect(dropped);
    offDropped();
    const registered = bridge.listen("connection-changed", () => {});
    latest().accept();
    await registered;
    expect(reconnects).toEqual([]);

    // The first wait is 0.5 s and doubles while the host stays away.
    latest().drop();
    expectNextTryAfter(500);
    latest().drop(); // never opened
    expectNextTryAfter(1000);
    latest().accept();
    expect(reconnects).toEqual([3]);
    expect(latest().sent).toEqual([{ id: 1, kind: "invoke", command: "connection_status", args: {} }]);

    // After a socket that opened, the wait starts again at 0.5 s.
    latest().drop();
    expectNextTryAfter(500);
    latest().accept();
    expect(reconnects).toEqual([3, 4]);
    expect(dropped).not.toHaveBeenCalled();
  });

  describe("link state", () => {
    /** A bridge in use by a page (a listener keeps it connected), its states as reported. */
    async function pageBridge(options: Parameters<typeof createSocketBridge>[0] = {}) {
      vi.useFakeTimers();
      const bridge = createSocketBridge(options);
      const states: LinkState[] = [];
      bridge.onLinkState((s) => states.push(s));
      const registered = bridge.listen("connection-changed", () => {});
      latest().accept();
      await registered;
      return { bridge, states };
    }
    /** Every socket tried from now on fails to open, for `ms`; the state after each try. */
    async function refuseFor(ms: number, states: LinkState[]) {
      const seen: Array<[number, LinkState]> = [];
      const start = Date.now();
      while (Date.now() - start < ms && vi.getTimerCount() > 0) {
        const before = FakeSocket.instances.length;
        await vi.advanceTimersToNextTimerAsync();
        if (FakeSocket.instances.length === before) continue;
        latest().drop();
        await vi.advanceTimersByTimeAsync(0);
        seen.push([Date.now() - start, states[states.length - 1]]);
      }
      return seen;
    }

    it("is down from the loss at once, and up again when a socket opens", async () => {
      const { bridge, states } = await pageBridge();
      const late: LinkState[] = [];
      const off = bridge.onLinkState((s) => late.push(s));
      expect(states).toEqual(["up"]);
      expect(late).toEqual(["up"]);
      off();
      latest().drop();
      expect(states).toEqual(["up", "down"]);
      const tries = await refuseFor(10_000, states);
      expect(tries.map(([, s]) => s)).toEqual(tries.map(() => "down"));
      await vi.advanceTimersToNextTimerAsync();
      latest().accept();
      expect(states).toEqual(["up", "down", "up"]);
      expect(late).toEqual(["up"]);
    });

    it("is gone once no socket could be made for 30 s since the loss, and up when one opens after all", async () => {
      const { states } = await pageBridge();
      latest().drop();
      const tries = await refuseFor(40_000, states);
      const firstGone = tries.findIndex(([, s]) => s === "gone");
      expect(firstGone).toBeGreaterThan(0);
      expect(tries[firstGone - 1]).toEqual([expect.any(Number), "down"]);
      expect(tries[firstGone - 1][0]).toBeLessThan(30_000);
      expect(tries[firstGone][0]).toBeGreaterThanOrEqual(30_000);
      expect(tries.slice(firstGone).every(([, s]) => s === "gone")).toBe(true);
      // A page whose host came back after all (the system slept, say) is live again.
      await vi.advanceTimersToNextTimerAsync();
      latest().accept();
      expect(states).toEqual(["up", "down", "gone", "up"]);
    });

    it.each<[string, () => Promise<unknown>, LinkState]>([
      ["refuses the page (403): gone at once", () => Promise.resolve(new Response("forbidden", { status: 403 })), "gone"],
      ["still knows the page (426): down", () => Promise.resolve(new Response("WebSocket only", { status: 426 })), "down"],
      ["does not answer: down", () => Promise.reject(new TypeError("Failed to fetch")), "down"],
    ])("after a socket that did not open the host is asked; one that %s", async (_, answer, expected) => {
      const { states } = await pageBridge({ url: () => "ws://127.0.0.1:49152/api/socket" });
      probe.mockImplementation(answer);
      // An open socket that closes is a loss, not yet a refusal: the host is not asked.
      latest().drop();
      await vi.advanceTimersByTimeAsync(0);
      expect(probe).not.toHaveBeenCalled();
      const tries = await refuseFor(1, states);
      expect(tries).toEqual([[500, expected]]);
      expect(probe.mock.calls).toEqual([["http://127.0.0.1:49152/api/socket", { credentials: "same-origin", cache: "no-store" }]]);
    });

    it("a refusal answered after a socket opened meanwhile is not taken", async () => {
      let answer!: (r: Response) => void;
      const { states } = await pageBridge({
        refused: () => new Promise<Response>((r) => (answer = r)).then((r) => r.status === 403),
      });
      latest().drop();
      await refuseFor(1, states);
      await vi.advanceTimersToNextTimerAsync();
      latest().accept();
      answer(new Response("", { status: 403 }));
      await vi.advanceTimersByTimeAsync(0);
      expect(states).toEqual(["up", "down", "up"]);
    });
  });

  describe("while no socket can be made", () => {
    let refusals = 0;
    class RefusedSocket extends FakeSocket {
      constructor(url: string) {
        if (refusals > 0) {
          refusals -= 1;
          throw new DOMException("blocked", "SecurityError");
        }
        super(url);
      }
    }
    beforeEach(() => {
      vi.stubGlobal("WebSocket", RefusedSocket);
    });

    it("a call is rejected with the failure and never sent later", async () => {
      refusals = 1;
      const bridge = createSocketBridge();
      const refused = bridge.invoke("connect", { id: "p1" });
      await expect(refused).rejects.toThrow("blocked");
      const next = bridge.invoke("profiles_list");
      latest().accept();
      expect(latest().sent).toEqual([{ id: 2, kind: "invoke", command: "profiles_list", args: {} }]);
      latest().push({ id: 2, ok: [] });
      await expect(next).resolves.toEqual([]);
    });

    it("a listener is registered at once and served once a later try opens", async () => {
      vi.useFakeTimers();
      refusals = 2;
      const bridge = createSocketBridge();
      const reconnected = vi.fn();
      bridge.onReconnect(reconnected);
      const seen: unknown[] = [];
      await bridge.listen("connection-changed", (p) => seen.push(p));
      expect(FakeSocket.instances).toHaveLength(0);
      vi.advanceTimersByTime(500);
      expect(FakeSocket.instances).toHaveLength(0); // refused again: the wait doubles
      vi.advanceTimersByTime(999);
      expect(FakeSocket.instances).toHaveLength(0);
      vi.advanceTimersByTime(1);
      latest().accept();
      expect(reconnected).toHaveBeenCalledTimes(1);
      latest().push({ event: "connection-changed", payload: { state: "connected" } });
      expect(seen).toEqual([{ state: "connected" }]);
    });
  });
});
