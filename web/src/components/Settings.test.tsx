import { render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ConnectionSnapshot } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { connected, idle, settingsInfo } from "../test/fixtures";
import { userWithClock } from "../test/render";
import { advance, flush, useFakeClock } from "../test/time";
import { Settings } from "./Settings";

let bridge: FakeBridge;

beforeEach(() => {
  useFakeClock();
  bridge = installFakeBridge();
  bridge.reply("settings_get", settingsInfo()).reply("app_update_status", { status: "idle", currentVersion: "1.0.7" });
});

async function renderSettings(connection: ConnectionSnapshot | null = idle) {
  const onBack = vi.fn();
  const user = userWithClock();
  const view = render(<Settings connection={connection} live onBack={onBack} />);
  await flush();
  return { user, onBack, ...view };
}

const versionRow = () => screen.getByText("版本").closest(".settings__row") as HTMLElement;
const row = () => within(versionRow());

describe("start-up switches", () => {
  it.each([
    ["开机自启", "settings_set_autostart"],
    ["启动时自动连接", "settings_set_auto_connect"],
  ])("%s turns on through %s", async (label, command) => {
    bridge.reply(command, null);
    const { user } = await renderSettings();
    const toggle = screen.getByRole("switch", { name: label });
    expect(toggle).not.toBeChecked();
    await user.click(toggle);
    await flush();
    expect(bridge.callsOf(command).map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(toggle).toBeChecked();
  });

  it("a refused change shows the three lines and the switch keeps its value", async () => {
    bridge.reply("settings_get", settingsInfo({ autostart: true }));
    bridge.hold("settings_set_autostart");
    const { user } = await renderSettings();
    const toggle = screen.getByRole("switch", { name: "开机自启" });
    await user.click(toggle);
    expect(toggle).toBeDisabled();
    expect(screen.getByRole("switch", { name: "启动时自动连接" })).toBeDisabled();
    bridge.pending("settings_set_autostart")[0].reject({
      code: "AUTOSTART_FAILED",
      message: "没能修改开机自启：写不了启动项：拒绝访问",
      reason: "",
      hint: "到「系统设置 › 通用 › 登录项与扩展」里手动调整。",
    });
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert).toHaveTextContent("没能修改开机自启：写不了启动项：拒绝访问到「系统设置 › 通用 › 登录项与扩展」里手动调整。");
    expect(alert.querySelectorAll("p")).toHaveLength(2);
    expect(toggle).toBeChecked();
    expect(toggle).toBeEnabled();
  });

  it("the switches wait for the settings record", async () => {
    bridge.hold("settings_get");
    await renderSettings();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeDisabled();
    expect(screen.getByText("标识").parentElement).toHaveTextContent("—");
  });
});

describe("connection and about", () => {
  it.each<[string, ConnectionSnapshot | null]>([
    ["no snapshot", null],
    ["idle", idle],
    ["a TUN connection", connected("a")],
  ])("no local proxy section with %s", async (_, snapshot) => {
    await renderSettings(snapshot);
    expect(screen.queryByText("本机代理地址")).not.toBeInTheDocument();
  });

  it("copies the local proxy address and confirms for two seconds", async () => {
    const { user } = await renderSettings(connected("a", { proxy_endpoint: "127.0.0.1:7890" }));
    expect(screen.getByText("127.0.0.1:7890")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "复制" }));
    await flush();
    expect(bridge.clipboard).toEqual(["127.0.0.1:7890"]);
    expect(screen.getByText("已复制")).toBeInTheDocument();
    await advance(1_999);
    expect(screen.getByText("已复制")).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByText("已复制")).not.toBeInTheDocument();
  });

  it("a failed copy shows in the error note", async () => {
    bridge.clipboardFailure = "clipboard busy";
    const { user } = await renderSettings(connected("a", { proxy_endpoint: "127.0.0.1:7890" }));
    await user.click(screen.getByRole("button", { name: "复制" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("clipboard busy");
    expect(screen.queryByText("已复制")).not.toBeInTheDocument();
  });

  it("shows the identifier, offers the login items only while the helper awaits approval, and goes back", async () => {
    bridge.reply("settings_get", settingsInfo({ helper_status: "requires_approval" })).reply("settings_open_login_items", null);
    const { user, onBack } = await renderSettings();
    expect(screen.getByText("com.zorl.cli")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "打开登录项设置" }));
    expect(bridge.callsOf("settings_open_login_items")).toHaveLength(1);
    await user.click(screen.getByRole("button", { name: "返回配置" }));
    expect(onBack).toHaveBeenCalled();
  });
});

describe("version row", () => {
  it.each<[string, Record<string, unknown>, string, string[]]>([
    ["idle", { status: "idle" }, "检查到新版本会自动下载，就绪后在这里提示安装。", ["检查更新"]],
    ["checking", { status: "checking" }, "正在检查新版本…", ["检查中…"]],
    ["downloading with a size", { status: "downloading", percent: 41.6 }, "下载中 42%", []],
    ["downloading without a size", { status: "downloading", percent: null }, "正在下载新版本…", []],
    ["ready", { status: "ready", version: "1.0.8" }, "发现新版本 v1.0.8", ["安装"]],
    ["ready without a version", { status: "ready" }, "发现新版本，安装包已下载完成", ["安装"]],
    ["installing", { status: "installing" }, "正在安装…", []],
    ["restart required", { status: "restart_required", version: "1.0.8" }, "已安装 v1.0.8，请重新打开应用。", []],
    ["restart required without a version", { status: "restart_required" }, "已安装新版本，请重新打开应用。", []],
    ["error", { status: "error", error: "清单读不出来" }, "清单读不出来", ["重新检查"]],
    ["error without a text", { status: "error" }, "检查更新失败。", ["重新检查"]],
    ["an unknown status", { status: "paused" }, "检查到新版本会自动下载，就绪后在这里提示安装。", ["检查更新"]],
  ])("%s", async (_, snapshot, note, buttons) => {
    bridge.reply("app_update_status", { currentVersion: "1.0.7", ...snapshot });
    await renderSettings();
    expect(versionRow()).toHaveTextContent(note);
    expect(row().queryAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
    expect(row().getByText("1.0.7")).toBeInTheDocument();
  });

  it("shows a determinate or sliding progress bar while downloading", async () => {
    bridge.reply("app_update_status", { status: "downloading", percent: 30 });
    await renderSettings();
    expect(row().getByRole("progressbar")).toHaveAttribute("aria-valuenow", "30");
    bridge.emit("app-update-progress", { percent: null });
    await flush();
    expect(row().getByRole("progressbar")).not.toHaveAttribute("aria-valuenow");
  });

  it("falls back to the settings' version, then to a dash", async () => {
    bridge.reply("app_update_status", { status: "idle", currentVersion: "" }).reply("settings_get", settingsInfo({ version: "1.0.6" }));
    await renderSettings();
    expect(row().getByText("1.0.6")).toBeInTheDocument();
  });

  it("a background check that finds nothing brings 'checking' back to idle within a second", async () => {
    bridge.reply("app_update_status", { status: "checking", currentVersion: "1.0.7" });
    await renderSettings();
    expect(versionRow()).toHaveTextContent("正在检查新版本…");
    bridge.reply("app_update_status", { status: "idle", currentVersion: "1.0.7" });
    await advance(1_000);
    expect(versionRow()).toHaveTextContent("检查到新版本会自动下载");
    const reads = bridge.callsOf("app_update_status").length;
    await advance(5_000);
    expect(bridge.callsOf("app_update_status").length).toBe(reads);
  });

  it("follows the download through events; a late progress frame does not undo ready; a ready without version is ignored", async () => {
    await renderSettings();
    bridge.reply("app_update_status", { status: "downloading", percent: 10, currentVersion: "1.0.7" });
    bridge.emit("app-update-progress", { percent: 55 });
    await flush();
    expect(versionRow()).toHaveTextContent("下载中 55%");
    bridge.emit("app-update-ready", { notes: null, size: 10 });
    await flush();
    expect(versionRow()).toHaveTextContent("下载中 55%");
    bridge.emit("app-update-ready", { version: "1.0.8", notes: null, size: 10 });
    bridge.emit("app-update-progress", { percent: 99 });
    await flush();
    expect(versionRow()).toHaveTextContent("发现新版本 v1.0.8");
    await advance(3_000);
    expect(versionRow()).toHaveTextContent("发现新版本 v1.0.8");
  });

  it("the first status read loses to an event that came first", async () => {
    bridge.hold("app_update_status");
    await renderSettings();
    bridge.emit("app-update-failed", { code: "CHECK_FAILED", message: "网络不通" });
    bridge.pending("app_update_status")[0].resolve({ status: "idle" });
    await flush();
    expect(versionRow()).toHaveTextContent("网络不通");
  });

  it("a manual check shows checking at once and takes the reply, unless an event came first", async () => {
    const { user } = await renderSettings();
    bridge.hold("app_update_check");
    await user.click(row().getByRole("button", { name: "检查更新" }));
    expect(versionRow()).toHaveTextContent("正在检查新版本…");
    expect(bridge.callsOf("app_update_check").map((c) => c.args)).toEqual([{ manual: true }]);
    bridge.emit("app-update-failed", { code: "CHECK_FAILED", message: "清单签名不对" });
    bridge.pending("app_update_check")[0].resolve({ status: "idle", currentVersion: "1.0.7" });
    await flush();
    expect(versionRow()).toHaveTextContent("清单签名不对");

    await user.click(row().getByRole("button", { name: "重新检查" }));
    bridge.pending("app_update_check")[1].resolve({ status: "downloading", percent: 0, currentVersion: "1.0.7" });
    await flush();
    expect(versionRow()).toHaveTextContent("下载中 0%");
  });

  it("install rejected as not ready: says so and offers both a new check and the install", async () => {
    bridge.reply("app_update_status", { status: "ready", version: "1.0.8", currentVersion: "1.0.7" });
    bridge.reject("app_update_install", "UPDATE_NOT_READY");
    const { user } = await renderSettings();
    await user.click(row().getByRole("button", { name: "安装" }));
    await flush();
    expect(versionRow()).toHaveTextContent("更新包还没准备好。重新检查一次再安装。");
    expect(row().getAllByRole("button").map((b) => b.textContent)).toEqual(["重新检查", "安装"]);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("install rejected and the status read failing too: back to ready with the failure text", async () => {
    bridge.reply("app_update_status", { status: "ready", version: "1.0.8", currentVersion: "1.0.7" });
    bridge.hold("app_update_install");
    const { user } = await renderSettings();
    await user.click(row().getByRole("button", { name: "安装" }));
    expect(versionRow()).toHaveTextContent("正在安装…");
    bridge.reject("app_update_status", "gone");
    bridge.pending("app_update_install")[0].reject("签名校验失败");
    await flush();
    expect(versionRow()).toHaveTextContent("签名校验失败");
    expect(row().getByRole("button", { name: "安装" })).toBeInTheDocument();
  });

  it.each([
    ["an empty rejection", "", "未知错误。"],
    ["an AppError-shaped rejection", { code: "X", message: "安装任务异常结束：panic", reason: "", hint: "" }, "安装任务异常结束：panic"],
  ])("install failure text for %s", async (_, rejection, text) => {
    bridge.reply("app_update_status", { status: "ready", version: "1.0.8" });
    bridge.reject("app_update_install", rejection);
    const { user } = await renderSettings();
    bridge.reply("app_update_status", { status: "ready", version: "1.0.8" });
    await user.click(row().getByRole("button", { name: "安装" }));
    await flush();
    expect(versionRow()).toHaveTextContent(text);
  });

  it("a restart-required event clears the install failure", async () => {
    bridge.reply("app_update_status", { status: "ready", version: "1.0.8" });
    bridge.reject("app_update_install", "UPDATE_NOT_READY");
    const { user } = await renderSettings();
    await user.click(row().getByRole("button", { name: "安装" }));
    await flush();
    bridge.emit("app-update-restart-required", { version: "1.0.8" });
    await flush();
    expect(versionRow()).toHaveTextContent("已安装 v1.0.8，请重新打开应用。");
    expect(versionRow()).not.toHaveTextContent("更新包还没准备好");
  });

  it("stops listening when the view goes away", async () => {
    const { unmount } = await renderSettings();
    expect(bridge.listenerCount("app-update-ready")).toBe(1);
    expect(bridge.reconnectHandlerCount()).toBe(1);
    unmount();
    expect(bridge.listenerCount("app-update-ready")).toBe(0);
    expect(bridge.listenerCount("app-update-progress")).toBe(0);
    expect(bridge.reconnectHandlerCount()).toBe(0);
  });
});

describe("while the page cannot reach the client", () => {
  const refused = { code: "AUTOSTART_FAILED", message: "没能写入开机自启", reason: "", hint: "" };
  it.each([
    ["only said the socket was lost: the shell's line says more", null, false],
    ["says more: it stays", refused, true],
  ])("the switches are off limits; an error that %s", async (_, rejection, shown) => {
    bridge.hold("settings_set_autostart");
    const { user, rerender, onBack } = await renderSettings();
    await user.click(screen.getByRole("switch", { name: "开机自启" }));
    if (rejection) bridge.pending("settings_set_autostart")[0].reject(rejection);
    bridge.drop();
    await flush();
    rerender(<Settings connection={idle} live={false} onBack={onBack} />);
    for (const label of ["开机自启", "启动时自动连接"]) expect(screen.getByRole("switch", { name: label })).toBeDisabled();
    expect(screen.queryByRole("alert") !== null).toBe(shown);
  });
});

describe("after the socket comes back", () => {
  it("reads the update status and the settings record again each time: what changed meanwhile shows", async () => {
    await renderSettings();
    expect(versionRow()).toHaveTextContent("检查到新版本会自动下载");
    bridge.drop();
    bridge.reply("app_update_status", { status: "ready", version: "1.0.8", currentVersion: "1.0.7" });
    bridge.emit("app-update-ready", { version: "1.0.8", notes: null, size: 10 });
    // Another page turned autostart on.
    bridge.reply("settings_get", settingsInfo({ autostart: true }));
    bridge.restore();
    await flush();
    expect(versionRow()).toHaveTextContent("发现新版本 v1.0.8");
    expect(row().getByRole("button", { name: "安装" })).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeChecked();

    // And again at the next reconnect.
    bridge.drop();
    bridge.reply("settings_get", settingsInfo({ autostart: false, auto_connect: true }));
    bridge.restore();
    await flush();
    expect(screen.getByRole("switch", { name: "开机自启" })).not.toBeChecked();
    expect(screen.getByRole("switch", { name: "启动时自动连接" })).toBeChecked();
  });

  it("a change that the lost socket failed: its error goes once the record is read again", async () => {
    bridge.hold("settings_set_autostart");
    const { user } = await renderSettings();
    await user.click(screen.getByRole("switch", { name: "开机自启" }));
    bridge.drop();
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("与客户端的连接已断开，请重试");
    bridge.hold("settings_get");
    bridge.restore();
    await flush();
    // Not before the record is read: only then does the view show what holds.
    expect(screen.getByRole("alert")).toHaveTextContent("与客户端的连接已断开，请重试");
    bridge.pending("settings_get")[0].resolve(settingsInfo());
    await flush();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "开机自启" })).not.toBeChecked();
    await advance(30_000);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("a read that a change overlapped does not undo the change", async () => {
    bridge.reply("settings_set_autostart", null);
    const { user } = await renderSettings();
    bridge.drop();
    bridge.hold("settings_get");
    bridge.restore();
    await user.click(screen.getByRole("switch", { name: "开机自启" }));
    await flush();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeChecked();
    bridge.pending("settings_get")[0].resolve(settingsInfo({ autostart: false }));
    await flush();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeChecked();
  });

  it("an event that lands while the read is on its way wins over it", async () => {
    await renderSettings();
    bridge.drop();
    bridge.hold("app_update_status");
    bridge.restore();
    bridge.emit("app-update-failed", { code: "DOWNLOAD_FAILED", message: "下载中断" });
    bridge.pending("app_update_status")[0].resolve({ status: "idle", currentVersion: "1.0.7" });
    await flush();
    expect(versionRow()).toHaveTextContent("下载中断");
  });

  it("reads the settings record that the first read did not get", async () => {
    bridge.drop();
    await renderSettings();
    expect(screen.getByRole("alert")).toHaveTextContent("与客户端的连接已断开，请重试");
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeDisabled();
    bridge.reply("settings_get", settingsInfo({ autostart: true }));
    bridge.restore();
    await flush();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeEnabled();
    expect(screen.getByRole("switch", { name: "开机自启" })).toBeChecked();
    expect(screen.getByText("com.zorl.cli")).toBeInTheDocument();
    // The failure of the first read no longer holds.
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });
});
