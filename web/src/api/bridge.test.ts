import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createHttpBridge } from "./bridge";

function jsonResponse(status: number, body: string) {
  return new Response(body, { status, headers: { "Content-Type": "application/json" } });
}

class FakeEventSource {
  static instances: FakeEventSource[] = [];
  closed = false;
  private handlers = new Map<string, Set<(e: MessageEvent) => void>>();
  constructor(public url: string) {
    FakeEventSource.instances.push(this);
  }
  addEventListener(name: string, h: (e: MessageEvent) => void) {
    if (!this.handlers.has(name)) this.handlers.set(name, new Set());
    this.handlers.get(name)!.add(h);
  }
  removeEventListener(name: string, h: (e: MessageEvent) => void) {
    this.handlers.get(name)?.delete(h);
  }
  close() {
    this.closed = true;
  }
  dispatch(name: string, data: string) {
    for (const h of this.handlers.get(name) ?? []) h(new MessageEvent(name, { data }));
  }
}

describe("HTTP bridge", () => {
  const fetchMock = vi.fn();
  beforeEach(() => {
    vi.stubGlobal("fetch", fetchMock);
    vi.stubGlobal("EventSource", FakeEventSource);
    FakeEventSource.instances = [];
    fetchMock.mockReset();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("posts the arguments to the command's route and answers the ok value", async () => {
    fetchMock.mockResolvedValue(jsonResponse(200, '{"ok":{"state":"idle","uptime_seconds":null}}'));
    const reply = await createHttpBridge().invoke("switch_node", { tag: "香港 01", id: "p1" });
    expect(reply).toEqual({ state: "idle", uptime_seconds: null });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/api/invoke/switch_node");
    expect(init.method).toBe("POST");
    expect(init.credentials).toBe("same-origin");
    expect(JSON.parse(init.body)).toEqual({ tag: "香港 01", id: "p1" });
  });

  it("sends an empty object for a command without arguments, and a null reply stays null", async () => {
    fetchMock.mockResolvedValue(jsonResponse(200, '{"ok":null}'));
    await expect(createHttpBridge().invoke("disconnect")).resolves.toBeNull();
    expect(fetchMock.mock.calls[0][1].body).toBe("{}");
  });

  it.each([
    ["an AppError record", '{"err":{"code":"BUSY","message":"上一次连接还没结束","reason":"","hint":"等它完成，或者先断开。"}}', 200, { code: "BUSY", message: "上一次连接还没结束", reason: "", hint: "等它完成，或者先断开。" }],
    ["a plain string", '{"err":"UPDATE_NOT_READY"}', 200, "UPDATE_NOT_READY"],
    ["a rejection sent with an error status", '{"err":"Command nope not found"}', 400, "Command nope not found"],
  ])("rejects with %s unchanged", async (_, body, status, expected) => {
    fetchMock.mockResolvedValue(jsonResponse(status, body));
    await expect(createHttpBridge().invoke("x")).rejects.toEqual(expected);
  });

  it("turns a host failure without a reply into an error", async () => {
    fetchMock.mockResolvedValue(new Response("forbidden", { status: 403 }));
    await expect(createHttpBridge().invoke("x")).rejects.toThrow("HTTP 403");
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    await expect(createHttpBridge().invoke("x")).rejects.toThrow("Failed to fetch");
  });

  it("open-file answers the chosen path, and anything but one text counts as cancelled", async () => {
    const bridge = createHttpBridge();
    fetchMock.mockResolvedValueOnce(jsonResponse(200, '"C:\\\\a.json"'));
    await expect(bridge.openFile([{ name: "sing-box 配置", extensions: ["json"] }])).resolves.toBe("C:\\a.json");
    expect(fetchMock.mock.calls[0][0]).toBe("/api/dialog/open-file");
    for (const body of ["null", '["a","b"]', '{"ok":null}']) {
      fetchMock.mockResolvedValueOnce(jsonResponse(200, body));
      await expect(bridge.openFile([])).resolves.toBeNull();
    }
  });

  it("clipboard writes post the text; a failure is a rejection", async () => {
    const bridge = createHttpBridge();
    fetchMock.mockResolvedValueOnce(new Response(null, { status: 204 }));
    await bridge.writeText("127.0.0.1:7890");
    expect(fetchMock.mock.calls[0][0]).toBe("/api/clipboard");
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({ text: "127.0.0.1:7890" });
    fetchMock.mockResolvedValueOnce(new Response("", { status: 500 }));
    await expect(bridge.writeText("x")).rejects.toThrow("HTTP 500");
  });

  it("delivers named events from one event stream and closes it with the last listener", async () => {
    const bridge = createHttpBridge();
    const seen: unknown[] = [];
    const off1 = await bridge.listen("connection-changed", (p) => seen.push(p));
    const off2 = await bridge.listen("action-error", (p) => seen.push(p));
    expect(FakeEventSource.instances).toHaveLength(1);
    const source = FakeEventSource.instances[0];
    expect(source.url).toBe("/api/events");
    source.dispatch("connection-changed", '{"state":"idle"}');
    source.dispatch("action-error", "not json");
    off1();
    off1();
    source.dispatch("connection-changed", '{"state":"connecting"}');
    expect(seen).toEqual([{ state: "idle" }]);
    expect(source.closed).toBe(false);
    off2();
    expect(source.closed).toBe(true);
  });
});
