import { screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { LINK_DOWN_TEXT, LINK_GONE_TEXT, POLL_MS, RECOVERY_MS } from "./App";
import { connectionLostText } from "./api/bridge";
import { installFakeBridge, type FakeBridge } from "./test/fakeBridge";
import { connected, detailOf, failed, idle, profile, scriptStore, settingsInfo } from "./test/fixtures";
import { renderApp } from "./test/render";
import { advance, flush, useFakeClock } from "./test/time";

let bridge: FakeBridge;

beforeEach(() => {
  useFakeClock();
  bridge = installFakeBridge();
  bridge.reply("connection_status", idle).reply("settings_get", settingsInfo()).reply("nodes_test", []);
});

const statusCalls = () => bridge.callsOf("connection_status").length;
const detailRegion = () => within(screen.getByRole("region", { name: "配置详情" }));

describe("start-up and list reload", () => {
  it("shows the empty states when the store has no profile", async () => {
    scriptStore(bridge, [], null);
    await renderApp();
    expect(screen.getByRole("heading", { name: "还没有配置" })).toBeInTheDocument();
    expect(screen.getByText("或者导入一份本地的 sing-box 配置文件。", { exact: false })).toBeInTheDocument();
    expect(within(screen.getByRole("navigation")).getByText("还没有配置")).toBeInTheDocument();
    expect(bridge.callsOf("profile_detail")).toHaveLength(0);
  });

  it("lists newest first and shows the store's active profile", async () => {
    const older = profile("a", { name: "旧", created_at: 1000 });
    const newer = profile("b", { name: "新", created_at: 2000 });
    scriptStore(bridge, [older, newer], "a");
    await renderApp();
    const rows = within(screen.getByRole("navigation")).getAllByRole("button", { name: /^(旧|新)$/ });
    expect(rows.map((r) => r.getAttribute("aria-label"))).toEqual(["新", "旧"]);
    expect(screen.getByRole("button", { name: "旧" })).toHaveAttribute("aria-current", "true");
    expect(bridge.callsOf("profile_detail")).toEqual([{ command: "profile_detail", args: { id: "a" } }]);
  });

  it("falls back to the newest profile when none is active", async () => {
    scriptStore(bridge, [profile("a", { created_at: 1 }), profile("b", { created_at: 2 })], null);
    await renderApp();
    expect(bridge.callsOf("profile_detail")[0].args).toEqual({ id: "b" });
  });

  it("shows a failed detail read as an unreadable list, and reads again on request", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reject("profile_detail", { code: "CONFIG_INVALID", message: "配置内容读不懂", reason: "", hint: "" });
    const { user } = await renderApp();
    expect(screen.getByRole("heading", { name: "读不到配置列表" })).toBeInTheDocument();
    expect(screen.getByText("配置内容读不懂")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "配置 a" })).toBeInTheDocument();

    bridge.reply("profile_detail", detailOf(profile("a")));
    await user.click(screen.getByRole("button", { name: "重新读取" }));
    await flush();
    expect(screen.queryByRole("heading", { name: "读不到配置列表" })).not.toBeInTheDocument();
    expect(screen.getByRole("region", { name: "配置详情" })).toBeInTheDocument();
  });
});

describe("reconciling poll", () => {
  beforeEach(() => scriptStore(bridge, [profile("a")], "a"));

  it("stops asking once idle outside the first minute", async () => {
    await renderApp();
    expect(statusCalls()).toBe(1);
    await advance(55_000);
    expect(statusCalls()).toBe(1 + 11);
    await advance(60_000);
    expect(statusCalls()).toBe(1 + 11);
  });

  it.each([
    ["failed", failed("TUN_ERROR")],
    ["connecting", { state: "connecting", config_id: "a", uptime_seconds: null }],
    ["connected", connected("a")],
    ["disconnecting", { state: "disconnecting", uptime_seconds: null }],
  ])("keeps asking every 5 s without end while %s", async (_, snapshot) => {
    bridge.reply("connection_status", snapshot);
    await renderApp();
    await advance(120_000);
    expect(statusCalls()).toBe(1 + 24);
  });

  it("after a failed first read: shows the failure, stays unknown, polls for a minute and recovers", async () => {
    bridge.reject("connection_status", "helper pipe timed out");
    await renderApp();
    expect(screen.getByRole("alert")).toHaveTextContent("helper pipe timed out");
    expect(screen.getByText("未连接")).toBeInTheDocument();

    bridge.reply("connection_status", connected("a", { uptime_seconds: 10 }));
    await advance(POLL_MS);
    expect(screen.getByText("已连接")).toBeInTheDocument();
    // A poll failure shows nothing and keeps the last snapshot.
    bridge.reject("connection_status", "again");
    await advance(POLL_MS);
    expect(screen.getByText("已连接")).toBeInTheDocument();
  });

  it("a failed poll reopens the recovery window for another minute", async () => {
    await renderApp();
    await advance(50_000);
    bridge.reject("connection_status", "pipe busy");
    await advance(5_000); // fails at 55 s: keeps asking before 115 s
    bridge.reply("connection_status", idle);
    const before = statusCalls();
    await advance(60_000); // ticks at 60, 65, … 110 s
    expect(statusCalls() - before).toBe(11);
    await advance(30_000);
    expect(statusCalls() - before).toBe(11);
  });

  it("never has two status requests in flight", async () => {
    bridge.reply("connection_status", failed("X"));
    await renderApp();
    bridge.hold("connection_status");
    await advance(POLL_MS * 4);
    expect(bridge.pending("connection_status")).toHaveLength(1);
    bridge.pending("connection_status")[0].resolve(failed("X"));
    await advance(POLL_MS);
    expect(bridge.pending("connection_status")).toHaveLength(2);
  });

  it("drops a poll answer requested before a connect click", async () => {
    bridge.reply("connection_status", failed("OLD", "旧的失败"));
    const { user } = await renderApp();
    bridge.hold("connection_status");
    await advance(POLL_MS);
    expect(bridge.pending("connection_status")).toHaveLength(1);

    bridge.reply("connect", connected("a", { selected_node: "a-node-1" }));
    await user.click(screen.getByRole("button", { name: "重新连接" }));
    await flush();
    expect(screen.getByText("已连接")).toBeInTheDocument();

    bridge.pending("connection_status")[0].resolve(failed("OLD", "旧的失败"));
    await flush();
    expect(screen.getByText("已连接")).toBeInTheDocument();
    expect(screen.queryByText("旧的失败")).not.toBeInTheDocument();
  });
});

describe("events", () => {
  beforeEach(() => scriptStore(bridge, [profile("a"), profile("b", { created_at: 1 })], "a"));

  it("connection-changed replaces the snapshot and clears an older error on connecting or connected", async () => {
    await renderApp();
    bridge.emit("action-error", { code: "WAKE_UNREACHABLE", message: "醒来后连不上", reason: "网络还没恢复", hint: "稍后重试。" });
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("醒来后连不上");
    expect(alert).toHaveTextContent("网络还没恢复");
    expect(alert).toHaveTextContent("稍后重试。");
    expect(alert).not.toHaveTextContent("WAKE_UNREACHABLE");

    bridge.emit("connection-changed", { state: "disconnecting", uptime_seconds: null });
    await flush();
    expect(screen.getByText("断开中…", { selector: ".connection-card__status" })).toBeInTheDocument();
    expect(screen.getByText("醒来后连不上")).toBeInTheDocument();

    bridge.emit("connection-changed", { state: "connecting", config_id: "a", uptime_seconds: null });
    await flush();
    expect(screen.queryByText("醒来后连不上")).not.toBeInTheDocument();
  });

  it("a plain-text rejection shows as one line", async () => {
    await renderApp();
    bridge.emit("action-error", "内核崩了");
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.querySelectorAll("p")).toHaveLength(1);
    expect(alert).toHaveTextContent(/^内核崩了$/);
  });

  it("profiles-changed reloads the whole list", async () => {
    await renderApp();
    const lists = bridge.callsOf("profiles_list").length;
    bridge.emit("profiles-changed", { active_id: "a" });
    await flush();
    expect(bridge.callsOf("profiles_list").length).toBe(lists + 1);
  });

  it("a reload changes the row and the detail together, never one without the other", async () => {
    let current = profile("a", { sync_state: "unauthorized", sync_error: "链接已失效，回主客户端重新复制" });
    scriptStore(bridge, () => [current], "a");
    await renderApp();
    const row = () => screen.getByRole("button", { name: "配置 a" });
    expect(within(row()).getByText("链接已失效", { exact: false })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toHaveTextContent("链接已失效，回主客户端重新复制");

    current = profile("a", { sync_state: "ok", sync_error: null, last_synced_at: 2000 });
    bridge.hold("profile_detail");
    bridge.emit("profiles-changed", { active_id: "a" });
    await flush();
    // The detail is still on its way: the row keeps saying what the detail says.
    expect(within(row()).getByText("链接已失效", { exact: false })).toBeInTheDocument();
    expect(screen.getByRole("alert")).toBeInTheDocument();

    bridge.pending("profile_detail")[0].resolve(detailOf(current));
    await flush();
    expect(within(row()).getByText("已同步", { exact: false })).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("sync-changed for a profile not shown only changes its row", async () => {
    await renderApp();
    const details = bridge.callsOf("profile_detail").length;
    bridge.emit("sync-changed", profile("b", { created_at: 1, sync_state: "failed" }));
    await flush();
    expect(within(screen.getByRole("button", { name: "配置 b" })).getByText("上次同步失败")).toBeInTheDocument();
    expect(bridge.callsOf("profile_detail").length).toBe(details);
  });

  it("a burst of sync-changed for the shown profile costs at most two detail reads", async () => {
    await renderApp();
    const before = bridge.callsOf("profile_detail").length;
    bridge.hold("profile_detail");
    const synced = profile("a", { sync_error: "上次拉取失败" });
    bridge.emit("sync-changed", synced);
    bridge.emit("sync-changed", synced);
    bridge.emit("sync-changed", synced);
    await flush();
    // The metadata shows at once, before the detail comes back.
    expect(screen.getByText("上次拉取失败")).toBeInTheDocument();
    expect(bridge.pending("profile_detail")).toHaveLength(1);
    bridge.pending("profile_detail")[0].resolve(detailOf(synced, { nodes: [{ tag: "new-node", kind: "vless" }] }));
    await flush();
    expect(bridge.pending("profile_detail")).toHaveLength(2);
    bridge.pending("profile_detail")[1].resolve(detailOf(synced, { nodes: [{ tag: "newest-node", kind: "vless" }] }));
    await flush();
    expect(bridge.callsOf("profile_detail").length - before).toBe(2);
    expect(screen.getByText("newest-node")).toBeInTheDocument();
  });

  it("a detail re-read that returns after another profile was opened is dropped", async () => {
    const { user } = await renderApp();
    bridge.hold("profile_detail");
    bridge.emit("sync-changed", profile("a"));
    await flush();
    bridge.reply("profile_detail", detailOf(profile("b", { created_at: 1 })));
    await user.click(screen.getByRole("button", { name: "配置 b" }));
    await flush();
    expect(screen.getByText("b-node-1")).toBeInTheDocument();
    bridge.pending("profile_detail")[0].resolve(detailOf(profile("a")));
    await flush();
    expect(screen.getByText("b-node-1")).toBeInTheDocument();
    expect(screen.queryByText("a-node-1")).not.toBeInTheDocument();
  });

  it("removes its listeners when the page goes away", async () => {
    const { unmount } = await renderApp();
    expect(bridge.listenerCount("connection-changed")).toBe(1);
    expect(bridge.listenerCount("traffic-changed")).toBe(0);
    expect(bridge.reconnectHandlerCount()).toBe(1);
    expect(bridge.linkHandlerCount()).toBe(1);
    unmount();
    for (const name of ["connection-changed", "profiles-changed", "action-error", "sync-changed"])
      expect(bridge.listenerCount(name)).toBe(0);
    expect(bridge.reconnectHandlerCount()).toBe(0);
    expect(bridge.linkHandlerCount()).toBe(0);
  });
});

describe("after the socket comes back", () => {
  const rail = () => within(screen.getByRole("navigation", { name: "配置列表" }));

  it("reads again what it missed meanwhile: the snapshot, the list and the shown detail", async () => {
    let store = [profile("a", { created_at: 2 }), profile("b", { created_at: 1 })];
    const details: Record<string, ReturnType<typeof detailOf>> = {};
    scriptStore(bridge, () => store, "a", details);
    const { user } = await renderApp();
    await user.click(rail().getByRole("button", { name: "配置 b" }));
    await flush();
    // Idle past the first minute: no poll asks any more.
    await advance(RECOVERY_MS);
    const polls = statusCalls();

    bridge.drop();
    // Meanwhile the tray connects b and a refresh brings b a new node; both events are lost.
    bridge.reply("connection_status", connected("b", { selected_node: "b-node-9" }));
    bridge.emit("connection-changed", connected("b", { selected_node: "b-node-9" }));
    store = [store[0], profile("b", { created_at: 1, name: "配置 b 新", node_count: 3 })];
    details.b = detailOf(store[1], { nodes: [{ tag: "b-node-9", kind: "vless" }] });
    bridge.emit("profiles-changed", null);
    await advance(POLL_MS * 3);
    expect(screen.getByText("未连接")).toBeInTheDocument();
    expect(statusCalls()).toBe(polls);

    bridge.restore();
    await flush();
    await flush();
    expect(screen.getByText("已连接")).toBeInTheDocument();
    // The profile shown stays shown, with what the core holds now.
    expect(rail().getByRole("button", { name: "配置 b 新" })).toHaveAttribute("aria-current", "true");
    expect(screen.getByRole("button", { name: /b-node-9/ })).toHaveAttribute("aria-current", "true");
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("a failed read after the reconnect shows nothing, keeps the snapshot and asks again for a minute", async () => {
    scriptStore(bridge, [profile("a")], "a");
    await renderApp();
    await advance(RECOVERY_MS);
    bridge.drop();
    bridge.reject("connection_status", "helper pipe timed out");
    bridge.restore();
    await flush();
    expect(screen.getByText("未连接")).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    bridge.reply("connection_status", connected("a"));
    await advance(POLL_MS);
    expect(screen.getByText("已连接")).toBeInTheDocument();
  });
});

describe("while the socket is down", () => {
  const enabled = () =>
    detailRegion()
      .getAllByRole("button")
      .filter((b) => !b.hasAttribute("disabled"))
      .map((b) => b.getAttribute("aria-label") ?? b.textContent);

  it("says so at once and shows the last state as not live; once back and read, the true state", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("connection_status", connected("a", { node: "a-node-2", selected_node: "a-node-2", uptime_seconds: 100 }));
    const { user } = await renderApp();
    expect(screen.getByText("01:40")).toBeInTheDocument();
    await user.click(detailRegion().getByRole("button", { name: "流量范围：智能" }));
    expect(screen.getByRole("listbox", { name: "流量范围" })).toBeInTheDocument();
    const answered = statusCalls();

    bridge.drop();
    // Meanwhile another page disconnects; its "connection-changed" is lost.
    bridge.reply("connection_status", { ...idle, selected_node: "a-node-2" });
    bridge.emit("connection-changed", { ...idle, selected_node: "a-node-2" });
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent(LINK_DOWN_TEXT);
    // The last state stays in view, marked as such: no running time, nothing to press.
    expect(detailRegion().getByText("已连接")).toBeInTheDocument();
    expect(detailRegion().getByText("最后已知状态")).toBeInTheDocument();
    expect(document.querySelector(".connection-card__band .dot")?.className).toBe("dot");
    expect(screen.queryByText("01:40")).not.toBeInTheDocument();
    expect(screen.queryByRole("listbox")).not.toBeInTheDocument();
    expect(enabled()).toEqual([]);
    await advance(POLL_MS * 2);
    expect(screen.queryByText(/^\d\d:\d\d$/)).not.toBeInTheDocument();

    // Back: still not live until the core has told the state.
    bridge.hold("connection_status");
    bridge.restore();
    await flush();
    expect(screen.getByRole("status")).toHaveTextContent(LINK_DOWN_TEXT);
    expect(enabled()).toEqual([]);
    const reads = bridge.pending("connection_status");
    reads[reads.length - 1].resolve({ ...idle, selected_node: "a-node-2" });
    await flush();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    expect(detailRegion().getByText("未连接")).toBeInTheDocument();
    expect(detailRegion().getByRole("button", { name: "连接" })).toBeEnabled();
    expect(enabled()).toContain("流量范围：智能");
    expect(statusCalls()).toBeGreaterThan(answered);
  });

  it("a client gone for good: the line says to open the window again from the tray, in both views", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("app_update_status", { status: "idle", currentVersion: "1.0.7" });
    const { user } = await renderApp();
    bridge.hold("connect");
    await user.click(detailRegion().getByRole("button", { name: "连接" }));
    await flush();
    bridge.drop();
    await flush();
    bridge.gone();
    await flush();
    // The one thing to say: the connect's own "请重试" would send the user round in circles.
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([LINK_GONE_TEXT]);
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    expect(screen.queryByText(connectionLostText)).not.toBeInTheDocument();
    await advance(60_000);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([LINK_GONE_TEXT]);
    await user.click(screen.getByRole("button", { name: "设置" }));
    await flush();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([LINK_GONE_TEXT]);
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeDisabled();

    // Should a socket open after all, the page reads again and is live.
    bridge.restore();
    await flush();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeEnabled();
  });
});

describe("status reads and events", () => {
  beforeEach(() => scriptStore(bridge, [profile("a")], "a"));

  // A tray connect's "connected" arrives while a status read is out: the core may have read
  // its state before it, so the read's older answer must not win over the event.
  const afterReconnect = async () => {
    await advance(RECOVERY_MS);
    bridge.drop();
    bridge.restore();
  };
  const byThePoll = () => advance(POLL_MS);
  it.each([
    ["the read after a reconnect", afterReconnect],
    ["the reconciling poll", byThePoll],
  ])("%s that overlapped a connection-changed is dropped", async (_, sendRead) => {
    await renderApp();
    bridge.hold("connection_status");
    await sendRead();
    await flush();
    expect(bridge.pending("connection_status")).toHaveLength(1);

    bridge.emit("connection-changed", connected("a"));
    await flush();
    expect(screen.getByText("已连接")).toBeInTheDocument();
    bridge.pending("connection_status")[0].resolve(idle);
    await flush();
    expect(screen.getByText("已连接")).toBeInTheDocument();

    // A read that no event overlapped is applied as before.
    await advance(POLL_MS);
    bridge.pending("connection_status")[1].resolve(idle);
    await flush();
    expect(screen.getByText("未连接")).toBeInTheDocument();
  });

  const lost = { code: "INTERNAL", message: connectionLostText, reason: "", hint: "" };
  it.each([
    ["only said the socket was lost", lost, false],
    ["has more to say", { ...lost, reason: "客户端正在退出" }, true],
    ["is of another kind", { code: "BUSY", message: "上一次连接还没结束", reason: "", hint: "等它完成，或者先断开。" }, true],
  ])("after the socket is back and the page has read again, an error that %s", async (_, failure, stays) => {
    const { user } = await renderApp();
    bridge.hold("connect");
    await user.click(screen.getByRole("button", { name: "连接" }));
    await flush();
    if (failure === lost) bridge.drop();
    else {
      bridge.pending("connect")[0].reject(failure);
      bridge.drop();
    }
    await flush();
    // Meanwhile the line about the socket says it, and more.
    expect(screen.getByRole("status")).toHaveTextContent(LINK_DOWN_TEXT);
    if (stays) expect(screen.getByRole("alert")).toHaveTextContent(failure.message);
    else expect(screen.queryByRole("alert")).not.toBeInTheDocument();

    // Back 0.5 s later; the connect went through in the core meanwhile.
    bridge.hold("connection_status");
    await advance(500);
    bridge.restore();
    await flush();
    // Not live before the page has read again.
    expect(screen.getByRole("status")).toHaveTextContent(LINK_DOWN_TEXT);
    bridge.pending("connection_status")[0].resolve(connected("a"));
    await flush();
    expect(screen.getByText("已连接")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    if (stays) expect(screen.getByRole("alert")).toHaveTextContent(failure.message);
    else expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    await advance(20_000);
    expect(screen.queryByRole("alert") !== null).toBe(stays);
  });

  it("while the read after the reconnect fails the page stays not live; a later answered poll brings it back", async () => {
    const { user } = await renderApp();
    bridge.hold("connect");
    await user.click(screen.getByRole("button", { name: "连接" }));
    await flush();
    bridge.drop();
    bridge.reject("connection_status", "helper pipe timed out");
    bridge.restore();
    await flush();
    await advance(POLL_MS);
    expect(screen.getByRole("status")).toHaveTextContent(LINK_DOWN_TEXT);
    expect(detailRegion().getByRole("button", { name: "连接" })).toBeDisabled();

    bridge.reply("connection_status", connected("a"));
    await advance(POLL_MS);
    expect(screen.getByText("已连接")).toBeInTheDocument();
    expect(screen.queryByRole("status")).not.toBeInTheDocument();
    // The lost-socket error was cleared, not only hidden while the line showed.
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });
});

describe("views", () => {
  it("the rail's settings entry opens settings; the error note shows there too; back returns", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("app_update_status", { status: "idle", currentVersion: "1.0.7" });
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "设置" }));
    await flush();
    expect(screen.getByRole("heading", { name: "设置" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "设置" })).toHaveAttribute("aria-current", "page");
    bridge.emit("action-error", { code: "TUN_ERROR", message: "托盘断开失败", reason: "", hint: "" });
    await flush();
    expect(screen.getByText("托盘断开失败")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "返回配置" }));
    expect(screen.getByRole("region", { name: "配置详情" })).toBeInTheDocument();
  });
});
