import { fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { HelperStatus } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { connected, failed, idle, profile, scriptStore, settingsInfo } from "../test/fixtures";
import { renderApp } from "../test/render";
import { advance, flush, useFakeClock } from "../test/time";

let bridge: FakeBridge;
let helper: HelperStatus;

const BODY =
  "接管全部流量需要你在系统设置里允许 zorl-cli 的后台助手： 系统设置 › 通用 › 登录项与扩展 › 允许在后台，找到带 zorl-cli 图标的条目并打开。";

beforeEach(() => {
  useFakeClock();
  bridge = installFakeBridge();
  helper = "requires_approval";
  bridge
    .reply("connection_status", idle)
    .reply("settings_get", () => settingsInfo({ helper_status: helper }))
    .reply("settings_open_login_items", null)
    .reply("nodes_test", []);
});

const guide = () => screen.queryByRole("dialog", { name: "需要允许后台助手" });
const connectButton = () => within(screen.getByRole("region", { name: "配置详情" })).getByRole("button", { name: /连接/ });

describe("after a failed connect", () => {
  beforeEach(() => scriptStore(bridge, [profile("a", { connect_mode: "tun" })], "a"));

  it("TUN_DENIED opens the automatic guide; once the helper is enabled the connect runs again, once", async () => {
    helper = "enabled"; // the start-up check finds nothing to point out
    bridge.replies("connect", failed("TUN_DENIED", "系统没有放行后台助手"), connected("a"));
    const { user } = await renderApp();
    helper = "requires_approval";
    await user.click(connectButton());
    await flush();
    const dialog = guide()!;
    expect(dialog).toHaveAccessibleDescription(`${BODY}允许后这里会自动继续。`);
    expect(within(dialog).getByRole("status")).toHaveTextContent("等你允许；打开开关后这里会自动继续。");
    expect(within(dialog).getByRole("button", { name: "打开系统设置" })).toHaveFocus();
    expect(screen.queryByText("系统没有放行后台助手")).not.toBeInTheDocument();

    await advance(3_000);
    expect(bridge.callsOf("connect")).toHaveLength(1);
    helper = "enabled";
    await advance(1_000);
    expect(guide()).toBeNull();
    expect(bridge.callsOf("connect")).toHaveLength(2);
    expect(screen.getByText("已连接")).toBeInTheDocument();
    await advance(10_000);
    expect(bridge.callsOf("connect")).toHaveLength(2);
  });

  it("a resumed connect that fails the same way does not resume again", async () => {
    helper = "enabled";
    bridge.reply("connect", failed("TUN_DENIED", "系统没有放行后台助手"));
    const { user } = await renderApp();
    await user.click(connectButton());
    await flush();
    await advance(1_000); // already enabled: resumes once
    expect(bridge.callsOf("connect")).toHaveLength(2);
    const dialog = guide()!;
    expect(dialog).toHaveAccessibleDescription(`${BODY}打开开关后返回这里，再点一次「连接」。`);
    expect(within(dialog).queryByRole("status")).toBeNull();
    await advance(60_000);
    expect(bridge.callsOf("connect")).toHaveLength(2);
  });

  it.each<[string, HelperStatus, boolean]>([
    ["awaiting approval", "requires_approval", true],
    ["not registered", "not_registered", false],
  ])("HELPER_MISSING while the helper is %s", async (_, status, opens) => {
    helper = "enabled";
    bridge.reject("connect", { code: "HELPER_MISSING", message: "后台助手没有装好", reason: "", hint: "重新运行安装程序。" });
    const { user } = await renderApp();
    helper = status;
    await user.click(connectButton());
    await flush();
    expect(guide() !== null).toBe(opens);
    if (!opens) expect(screen.getByRole("alert")).toHaveTextContent("后台助手没有装好重新运行安装程序。");
  });

  it("gives up after five minutes; 打开系统设置 starts a new wait", async () => {
    helper = "enabled";
    bridge.replies("connect", failed("TUN_DENIED"), connected("a"));
    const { user } = await renderApp();
    helper = "requires_approval";
    await user.click(connectButton());
    await flush();
    await advance(300_000);
    const dialog = guide()!;
    expect(within(dialog).getByRole("status")).toHaveTextContent("还没看到系统放行。开关打开后关掉这里，再点一次连接。");
    expect(dialog).toHaveAccessibleDescription(`${BODY}打开开关后返回这里，再点一次「连接」。`);
    const asked = bridge.callsOf("settings_get").length;
    await advance(10_000);
    expect(bridge.callsOf("settings_get").length).toBe(asked);

    await user.click(within(dialog).getByRole("button", { name: "打开系统设置" }));
    await flush();
    expect(bridge.callsOf("settings_open_login_items")).toHaveLength(1);
    expect(within(guide()!).getByRole("status")).toHaveTextContent("等你允许");
    helper = "enabled";
    await advance(1_000);
    expect(guide()).toBeNull();
    expect(bridge.callsOf("connect")).toHaveLength(2);
  });

  it("closing the guide drops the retry: allowing the helper later resumes nothing", async () => {
    helper = "enabled";
    bridge.reply("connect", failed("TUN_DENIED"));
    const { user } = await renderApp();
    helper = "requires_approval";
    await user.click(connectButton());
    await flush();
    await user.click(within(guide()!).getByRole("button", { name: "取消" }));
    expect(guide()).toBeNull();
    // The failure is back in the detail now that the guide is gone.
    expect(screen.getByText("连不上")).toBeInTheDocument();
    helper = "enabled";
    await advance(10_000);
    expect(bridge.callsOf("connect")).toHaveLength(1);
  });

  it("a failure to open the system settings shows the way by hand; Escape and the overlay close the guide", async () => {
    helper = "enabled";
    bridge.reply("connect", failed("TUN_DENIED")).reject("settings_open_login_items", "no shell");
    const { user } = await renderApp();
    await user.click(connectButton());
    await flush();
    await user.click(within(guide()!).getByRole("button", { name: "打开系统设置" }));
    await flush();
    expect(within(guide()!).getByRole("alert")).toHaveTextContent(
      "没能打开系统设置，请手动打开「系统设置 › 通用 › 登录项与扩展」。",
    );
    await user.keyboard("{Escape}");
    expect(guide()).toBeNull();
  });
});

describe("start-up check and mode switches", () => {
  it("a TUN profile whose helper waits for approval gets a plain guide once; its button opens the settings and closes it", async () => {
    scriptStore(bridge, [profile("a", { connect_mode: "tun", name: "一", created_at: 2 }), profile("b", { connect_mode: "tun", name: "二", created_at: 1 })], "a");
    const { user } = await renderApp();
    const dialog = guide()!;
    expect(dialog).toHaveAccessibleDescription(`${BODY}打开开关后返回这里，再点一次「连接」。`);
    expect(within(dialog).queryByRole("status")).toBeNull();
    await user.click(within(dialog).getByRole("button", { name: "打开系统设置" }));
    await flush();
    expect(guide()).toBeNull();
    expect(bridge.callsOf("settings_open_login_items")).toHaveLength(1);

    await user.click(screen.getByRole("button", { name: "二" }));
    await flush();
    expect(guide()).toBeNull();
    expect(bridge.callsOf("settings_get")).toHaveLength(1);
  });

  it("a press on the overlay closes the guide", async () => {
    scriptStore(bridge, [profile("a", { connect_mode: "tun" })], "a");
    await renderApp();
    fireEvent.mouseDown(guide()!.parentElement!);
    expect(guide()).toBeNull();
  });

  it("switching to TUN while the helper awaits approval waits in the guide and then switches", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("profile_set_connect_mode", idle);
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "接管方式：Proxy 模式" }));
    await user.click(screen.getByRole("option", { name: "Tun 模式" }));
    await user.click(screen.getByRole("button", { name: "继续" }));
    await flush();
    expect(guide()).not.toBeNull();
    expect(bridge.callsOf("profile_set_connect_mode")).toHaveLength(0);
    helper = "enabled";
    await advance(1_000);
    await flush();
    expect(guide()).toBeNull();
    expect(bridge.callsOf("profile_set_connect_mode").map((c) => c.args)).toEqual([{ id: "a", mode: "tun" }]);
  });

  it("a connected switch to TUN that the system refuses resumes with the switch and then a connect", async () => {
    helper = "enabled";
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("connection_status", connected("a"));
    bridge.replies("profile_set_connect_mode", failed("TUN_DENIED", "系统没有放行"), idle);
    bridge.reply("connect", connected("a"));
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "接管方式：Proxy 模式" }));
    await user.click(screen.getByRole("option", { name: "Tun 模式" }));
    await user.click(screen.getByRole("button", { name: "继续" }));
    await flush();
    expect(guide()).not.toBeNull();
    await advance(1_000);
    await flush();
    expect(bridge.commands().filter((c) => c === "profile_set_connect_mode" || c === "connect")).toEqual([
      "profile_set_connect_mode",
      "profile_set_connect_mode",
      "connect",
    ]);
    expect(guide()).toBeNull();
  });

  it("a failed switch while not connected opens no guide for an older failure", async () => {
    helper = "enabled";
    scriptStore(bridge, [profile("a", { connect_mode: "tun" })], "a");
    bridge.reply("connection_status", failed("TUN_DENIED", "上次的失败"));
    bridge.reply("profile_set_connect_mode", failed("TUN_DENIED", "上次的失败"));
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "接管方式：Tun 模式" }));
    await user.click(screen.getByRole("option", { name: "Proxy 模式" }));
    await flush();
    expect(guide()).toBeNull();
    expect(screen.getByRole("status")).toHaveTextContent("已切到 Proxy 模式");
  });
});
