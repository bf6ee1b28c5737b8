import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ConnectionSnapshot, NodeDelay, Profile } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { connected, detailOf, failed, idle, profile, scriptStore, settingsInfo } from "../test/fixtures";
import { renderApp } from "../test/render";
import { advance, flush, useFakeClock } from "../test/time";
import { ProfileDetail, type DetailActions } from "./ProfileDetail";

let bridge: FakeBridge;
let store: Profile[];

beforeEach(() => {
  useFakeClock();
  bridge = installFakeBridge();
  bridge.reply("connection_status", idle).reply("settings_get", settingsInfo()).reply("nodes_test", []);
});

const detailRegion = () => within(screen.getByRole("region", { name: "配置详情" }));
const nodeCard = () => within(screen.getByRole("region", { name: "节点" }));
const nodeRow = (tag: string) => nodeCard().getByRole("button", { name: new RegExp(`^${tag}`) });
const delays = (...entries: [string, number | null, string | null][]): NodeDelay[] =>
  entries.map(([tag, delay_ms, error]) => ({ tag, delay_ms, error }));

describe("connection card", () => {
  it.each<[string, ConnectionSnapshot, string, boolean]>([
    ["idle: 连接", idle, "连接", true],
    ["failed: 重新连接", failed("TUN_ERROR"), "重新连接", true],
    ["connecting: 连接中…, disabled", { state: "connecting", config_id: "a", uptime_seconds: null }, "连接中…", false],
    ["disconnecting: 断开中…, disabled", { state: "disconnecting", uptime_seconds: null }, "断开中…", false],
    ["connected: 断开 VPN", connected("a"), "断开 VPN", true],
  ])("primary button when %s", async (_, snapshot, label, enabled) => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("connection_status", snapshot);
    await renderApp();
    const button = detailRegion().getByRole("button", { name: label });
    expect(button.hasAttribute("disabled")).toBe(!enabled);
  });

  // The dot's colour says the state is live: while the page cannot vouch for the last state
  // ("最后已知状态"), the dot is the muted one, whatever that state was.
  it.each<[string, ConnectionSnapshot, string]>([
    ["connected", connected("a"), "dot dot--green"],
    ["failed", failed("TUN_ERROR"), "dot dot--red"],
    ["connecting", { state: "connecting", config_id: "a", uptime_seconds: null }, "dot dot--accent"],
  ])("status dot when %s: its colour while live, muted while the state is stale", (_, snapshot, liveDot) => {
    const props = {
      detail: detailOf(profile("a")),
      busy: false,
      connection: snapshot,
      helperGuideOpen: false,
      claimAutoTest: () => false,
      actions: { connect() {}, disconnect() {}, switchNode() {}, setScope() {}, setMode: async () => true, testNodes: async () => [] },
    };
    const { container, rerender } = render(<ProfileDetail {...props} live />);
    const dot = () => container.querySelector(".connection-card__band .dot");
    expect(dot()?.className).toBe(liveDot);
    rerender(<ProfileDetail {...props} live={false} />);
    expect(screen.getByText("最后已知状态")).toBeInTheDocument();
    expect(dot()?.className).toBe("dot");
    rerender(<ProfileDetail {...props} live />);
    expect(dot()?.className).toBe(liveDot);
  });

  it("a profile without nodes cannot connect, says why, and is never tested", async () => {
    scriptStore(bridge, [profile("a", { node_count: 0, kernel_check: "unavailable" })], "a");
    await renderApp();
    expect(detailRegion().getByRole("button", { name: "连接" })).toBeDisabled();
    expect(screen.getByText("这套配置里没有可用节点。回主客户端确认账户下还有服务器，然后刷新。")).toBeInTheDocument();
    expect(screen.queryByRole("region", { name: "节点" })).not.toBeInTheDocument();
    expect(screen.queryByText(/这台机器上还没有随包内核/)).not.toBeInTheDocument();
    await advance(10_000);
    expect(bridge.callsOf("nodes_test")).toHaveLength(0);
  });

  it("notes a skipped kernel check and shows the sync error", async () => {
    scriptStore(bridge, [profile("a", { kernel_check: "unavailable", sync_error: "订阅拉取失败：超时" })], "a");
    await renderApp();
    expect(screen.getByText("这台机器上还没有随包内核，本次没有做内核校验；结构校验已通过。")).toBeInTheDocument();
    expect(screen.getByText("订阅拉取失败：超时")).toBeInTheDocument();
  });

  it("connect and disconnect run through the core and show its answers", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("connect", connected("a", { node: "a-node-2", selected_node: "a-node-2", uptime_seconds: 0 }));
    bridge.reply("disconnect", { ...idle, selected_node: "a-node-2" });
    const { user } = await renderApp();
    await user.click(detailRegion().getByRole("button", { name: "连接" }));
    await flush();
    expect(bridge.callsOf("connect").map((c) => c.args)).toEqual([{ id: "a" }]);
    expect(screen.getByText("已连接")).toBeInTheDocument();
    expect(screen.getByText("a-node-2", { selector: ".connection-card__node" })).toBeInTheDocument();
    expect(nodeCard().getByText("2 个节点 · 点一行即可切换")).toBeInTheDocument();

    await user.click(detailRegion().getByRole("button", { name: "断开 VPN" }));
    await flush();
    expect(bridge.callsOf("disconnect")).toEqual([{ command: "disconnect", args: undefined }]);
    expect(screen.getByText("未连接")).toBeInTheDocument();
    expect(nodeCard().getByText("2 个节点")).toBeInTheDocument();
  });

  it("a failed connection shows its three lines as a notice", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("connection_status", failed("PROXY_CONFLICT", "系统代理被别的软件占着", "另一个代理软件设置了系统代理", "先关掉它再连接。"));
    await renderApp();
    const notice = screen.getByRole("alert");
    expect(notice).toHaveTextContent("系统代理被别的软件占着另一个代理软件设置了系统代理先关掉它再连接。");
  });

  it("counts the connection time and switches to hours at one hour", async () => {
    scriptStore(bridge, [profile("a")], "a");
    const snapshot = connected("a", { uptime_seconds: 3590 });
    bridge.reply("connection_status", snapshot);
    await renderApp();
    expect(screen.getByText("59:50")).toBeInTheDocument();
    await advance(9_000);
    expect(screen.getByText("59:59")).toBeInTheDocument();
    await advance(1_000);
    expect(screen.getByText("1:00:00")).toBeInTheDocument();
    // A new uptime from the core restarts the count from that value.
    bridge.emit("connection-changed", connected("a", { uptime_seconds: 5 }));
    await flush();
    expect(screen.getByText("00:05")).toBeInTheDocument();
  });
});

describe("current node", () => {
  it.each<[string, ConnectionSnapshot, string | null, string]>([
    ["the user's choice while idle", { ...idle, selected_node: "a-node-2" }, "a-node-1", "a-node-2"],
    ["the remembered node when the connection belongs to another profile", connected("z", { node: "a-node-2", selected_node: "a-node-2" }), "a-node-1", "a-node-1"],
    ["the running node when nothing is remembered", connected("a", { node: "a-node-2" }), null, "a-node-2"],
  ])("%s", async (_, snapshot, remembered, expected) => {
    const p = profile("a");
    scriptStore(bridge, [p], "a", { a: detailOf(p, { selected_node: remembered }) });
    bridge.reply("connection_status", snapshot);
    await renderApp();
    const current = nodeCard()
      .getAllByRole("button")
      .filter((b) => b.getAttribute("aria-current") === "true");
    expect(current.map((b) => b.textContent)).toEqual([expect.stringContaining(expected)]);
  });

  it("clicking a row switches to it, also when not connected", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("switch_node", (args: { tag: string }) => ({ ...idle, selected_node: args.tag }));
    const { user } = await renderApp();
    await user.click(nodeRow("a-node-2"));
    await flush();
    expect(bridge.callsOf("switch_node").map((c) => c.args)).toEqual([{ tag: "a-node-2", id: "a" }]);
    expect(nodeRow("a-node-2")).toHaveAttribute("aria-current", "true");
  });

  it("a refused switch shows the page error", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reject("switch_node", { code: "NODE_NOT_FOUND", message: "这套配置里没有这个节点", reason: "", hint: "刷新配置后重新选择。" });
    const { user } = await renderApp();
    await user.click(nodeRow("a-node-1"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("这套配置里没有这个节点");
  });
});

describe("delay tests", () => {
  let visibility: DocumentVisibilityState;
  beforeEach(() => {
    visibility = "visible";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  });
  afterEach(() => {
    delete (document as unknown as Record<string, unknown>).visibilityState;
  });

  it("runs the silent test once per profile per page session; a manual test always runs", async () => {
    store = [profile("a", { name: "一", created_at: 2 }), profile("b", { name: "二", created_at: 1 })];
    scriptStore(bridge, store, "a");
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "二" }));
    await flush();
    await user.click(screen.getByRole("button", { name: "一" }));
    await flush();
    expect(bridge.callsOf("nodes_test").map((c) => c.args)).toEqual([{ id: "a" }, { id: "b" }]);
    await user.click(nodeCard().getByRole("button", { name: "测速" }));
    await flush();
    expect(bridge.callsOf("nodes_test").map((c) => c.args)).toEqual([{ id: "a" }, { id: "b" }, { id: "a" }]);
  });

  it("waits while the page is hidden and tests once it becomes visible", async () => {
    visibility = "hidden";
    scriptStore(bridge, [profile("a")], "a");
    await renderApp();
    await advance(30_000);
    expect(bridge.callsOf("nodes_test")).toHaveLength(0);
    visibility = "visible";
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await flush();
    expect(bridge.callsOf("nodes_test")).toHaveLength(1);
  });

  it("waits while a connection is being made", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("connection_status", { state: "connecting", config_id: "a", uptime_seconds: null });
    await renderApp();
    expect(bridge.callsOf("nodes_test")).toHaveLength(0);
    bridge.emit("connection-changed", connected("a"));
    await flush();
    expect(bridge.callsOf("nodes_test")).toHaveLength(1);
  });

  it("shows readings, offers a retry after a failure, and keeps readings across a disconnect but not a profile change", async () => {
    store = [profile("a", { name: "一", created_at: 2 }), profile("b", { name: "二", created_at: 1 })];
    scriptStore(bridge, store, "a");
    bridge.reply("nodes_test", (args: { id: string }) =>
      args.id === "a" ? delays(["a-node-1", 87, null], ["a-node-2", null, "节点还没生效"]) : [],
    );
    bridge.reply("connection_status", connected("a"));
    bridge.reply("disconnect", idle);
    const { user } = await renderApp();
    expect(nodeRow("a-node-1")).toHaveTextContent("87 ms");
    const failedReading = within(nodeRow("a-node-2")).getByText("测不通");
    expect(failedReading).toHaveAttribute("title", "节点还没生效");
    expect(nodeCard().getByRole("button", { name: "测速" })).toHaveTextContent("再试一次");

    await user.click(detailRegion().getByRole("button", { name: "断开 VPN" }));
    await flush();
    expect(nodeRow("a-node-1")).toHaveTextContent("87 ms");

    await user.click(screen.getByRole("button", { name: "二" }));
    await flush();
    await user.click(screen.getByRole("button", { name: "一" }));
    await flush();
    expect(nodeRow("a-node-1")).toHaveTextContent("未测");
  });

  it("a failed manual test keeps the readings and shows the error; a failed silent test shows nothing", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reject("nodes_test", { code: "PROBE_FAILED", message: "测速内核 8 秒内没有就绪", reason: "", hint: "也可以先连接，再用连接中的内核测速。" });
    const { user } = await renderApp();
    expect(bridge.callsOf("nodes_test")).toHaveLength(1);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    bridge.reply("nodes_test", delays(["a-node-1", 120, null], ["a-node-2", 95, null]));
    await user.click(nodeCard().getByRole("button", { name: "测速" }));
    await flush();
    expect(nodeRow("a-node-2")).toHaveTextContent("95 ms");

    bridge.hold("nodes_test");
    await user.click(nodeCard().getByRole("button", { name: "测速" }));
    expect(nodeCard().getByRole("button", { name: "测速" })).toHaveTextContent("测速中…");
    expect(nodeCard().getByRole("button", { name: "测速" })).toBeDisabled();
    bridge.pending("nodes_test")[0].reject({ code: "PROBE_FAILED", message: "测速内核启动后立刻退出了", reason: "", hint: "" });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("测速内核启动后立刻退出了");
    expect(nodeRow("a-node-2")).toHaveTextContent("95 ms");
  });
});

describe("mode and scope", () => {
  const modeChip = () => screen.getByRole("button", { name: /^接管方式：/ });

  it("switching from TUN to proxy while not connected asks nothing and shows a short notice", async () => {
    let stored = profile("a", { connect_mode: "tun" });
    scriptStore(bridge, () => [stored], "a");
    bridge.reply("profile_set_connect_mode", (args: { mode: "tun" | "system_proxy" }) => {
      stored = { ...stored, connect_mode: args.mode };
      return idle;
    });
    const { user } = await renderApp();
    await user.click(modeChip());
    const list = screen.getByRole("listbox", { name: "接管方式" });
    expect(within(list).getByRole("option", { name: /Tun 模式/ })).toHaveTextContent("Tun 模式 ✓");
    await user.click(within(list).getByRole("option", { name: "Proxy 模式" }));
    await flush();
    expect(bridge.callsOf("profile_set_connect_mode").map((c) => c.args)).toEqual([{ id: "a", mode: "system_proxy" }]);
    expect(bridge.callsOf("settings_get")).toHaveLength(1); // the start-up check only
    expect(screen.getByRole("status")).toHaveTextContent("已切到 Proxy 模式");
    expect(modeChip()).toHaveAccessibleName("接管方式：Proxy 模式");
    await advance(1_499);
    expect(screen.getByRole("status")).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
  });

  it.each([
    ["to TUN while idle", "system_proxy", idle, "Tun 模式", "切到 Tun 模式？接管全部软件；首次使用需要系统授权。"],
    ["to TUN while connected", "system_proxy", connected("a"), "Tun 模式", "切到 Tun 模式？接管全部软件，会短暂断开当前连接。"],
    ["back to proxy while connected", "tun", connected("a"), "Proxy 模式", "切回 Proxy 模式？会短暂断开当前连接。"],
  ] as const)("asks before switching %s", async (_, from, snapshot, target, question) => {
    scriptStore(bridge, [profile("a", { connect_mode: from })], "a");
    bridge.reply("connection_status", snapshot).reply("profile_set_connect_mode", snapshot);
    const { user } = await renderApp();
    await user.click(modeChip());
    await user.click(screen.getByRole("option", { name: target }));
    const panel = screen.getByRole("group", { name: question });
    expect(within(panel).getByRole("button", { name: "取消" })).toHaveFocus();
    expect(modeChip()).toBeDisabled();

    await user.click(within(panel).getByRole("button", { name: "取消" }));
    expect(bridge.callsOf("profile_set_connect_mode")).toHaveLength(0);

    await user.click(modeChip());
    await user.click(screen.getByRole("option", { name: target }));
    await user.click(screen.getByRole("button", { name: "继续" }));
    await flush();
    expect(bridge.callsOf("profile_set_connect_mode")).toHaveLength(1);
  });

  it("Escape or a press outside drops the question", async () => {
    scriptStore(bridge, [profile("a")], "a");
    const { user } = await renderApp();
    await user.click(modeChip());
    await user.click(screen.getByRole("option", { name: "Tun 模式" }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("group")).not.toBeInTheDocument();
    await user.click(modeChip());
    await user.click(screen.getByRole("option", { name: "Tun 模式" }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("group")).not.toBeInTheDocument();
    expect(bridge.callsOf("profile_set_connect_mode")).toHaveLength(0);
  });

  it("the menu wraps with the arrow keys, closes on Escape back to its chip, and a new scope is applied", async () => {
    let stored = profile("a");
    scriptStore(bridge, () => [stored], "a");
    bridge.reply("profile_set_traffic_scope", (args: { scope: "smart" | "global" }) => {
      stored = { ...stored, traffic_scope: args.scope };
      return idle;
    });
    const { user } = await renderApp();
    const scopeChip = screen.getByRole("button", { name: "流量范围：智能" });
    await user.click(scopeChip);
    const smart = screen.getByRole("option", { name: /智能/ });
    const global = screen.getByRole("option", { name: "全局" });
    expect(smart).toHaveFocus();
    await user.keyboard("{ArrowUp}");
    expect(global).toHaveFocus();
    await user.keyboard("{ArrowDown}");
    expect(smart).toHaveFocus();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("listbox")).not.toBeInTheDocument();
    expect(scopeChip).toHaveFocus();

    await user.click(scopeChip);
    await user.click(screen.getByRole("option", { name: /智能/ }));
    expect(bridge.callsOf("profile_set_traffic_scope")).toHaveLength(0);

    await user.click(scopeChip);
    await user.click(screen.getByRole("option", { name: "全局" }));
    await flush();
    expect(bridge.callsOf("profile_set_traffic_scope").map((c) => c.args)).toEqual([{ id: "a", scope: "global" }]);
    expect(screen.getByRole("button", { name: "流量范围：全局" })).toHaveFocus();
  });

  it("without scope rules there is a hint instead of the scope chip", async () => {
    const p = profile("a");
    scriptStore(bridge, [p], "a", { a: detailOf(p, { scope_supported: false }) });
    await renderApp();
    expect(screen.queryByRole("button", { name: /^流量范围/ })).not.toBeInTheDocument();
    expect(screen.getByText("这套配置没有可切换的分流规则")).toBeInTheDocument();
  });
});

it("hides the failure notice while the helper permission dialog is open", () => {
  const p = profile("a");
  const actions: DetailActions = {
    connect: () => {},
    disconnect: () => {},
    switchNode: () => {},
    setScope: () => {},
    setMode: async () => true,
    testNodes: async () => [],
  };
  const props = { detail: detailOf(p), busy: false, live: true, connection: failed("TUN_DENIED", "系统没有放行"), claimAutoTest: () => false, actions };
  const { rerender } = render(<ProfileDetail {...props} helperGuideOpen />);
  expect(screen.queryByText("系统没有放行")).not.toBeInTheDocument();
  rerender(<ProfileDetail {...props} helperGuideOpen={false} />);
  expect(screen.getByText("系统没有放行")).toBeInTheDocument();
});
