import { beforeEach, describe, expect, it } from "vitest";
import { appUpdateApi } from "../update";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { api, connectionApi, settingsApi } from ".";

// The core decodes arguments by exact key; a misspelt command or key fails at run time only.
describe("command client", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });

  const cases: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
    ["api.list", () => api.list(), "profiles_list", undefined],
    ["api.active", () => api.active(), "profiles_active", undefined],
    ["api.select", () => api.select("p1"), "profile_select", { id: "p1" }],
    ["api.importUrl", () => api.importUrl("https://x"), "profile_import_url", { url: "https://x" }],
    ["api.findDuplicateUrl", () => api.findDuplicateUrl("https://x"), "profile_find_duplicate_url", { url: "https://x" }],
    ["api.importFile", () => api.importFile("C:\\a.json"), "profile_import_file", { path: "C:\\a.json" }],
    ["api.findDuplicateFile", () => api.findDuplicateFile("C:\\a.json"), "profile_find_duplicate_file", { path: "C:\\a.json" }],
    ["api.refresh", () => api.refresh("p1"), "profile_refresh", { id: "p1" }],
    ["api.rename", () => api.rename("p1", "新名"), "profile_rename", { id: "p1", name: "新名" }],
    ["api.editUrl", () => api.editUrl("p1", "https://y"), "profile_edit_url", { id: "p1", url: "https://y" }],
    ["api.remove", () => api.remove("p1"), "profile_remove", { id: "p1" }],
    ["api.detail", () => api.detail("p1"), "profile_detail", { id: "p1" }],
    ["api.setTrafficScope", () => api.setTrafficScope("p1", "global"), "profile_set_traffic_scope", { id: "p1", scope: "global" }],
    ["api.setConnectMode", () => api.setConnectMode("p1", "tun"), "profile_set_connect_mode", { id: "p1", mode: "tun" }],
    ["api.testNodes", () => api.testNodes("p1"), "nodes_test", { id: "p1" }],
    ["connectionApi.connect", () => connectionApi.connect("p1"), "connect", { id: "p1" }],
    ["connectionApi.disconnect", () => connectionApi.disconnect(), "disconnect", undefined],
    ["connectionApi.status", () => connectionApi.status(), "connection_status", undefined],
    ["connectionApi.switchNode", () => connectionApi.switchNode("hk-1", "p1"), "switch_node", { tag: "hk-1", id: "p1" }],
    ["settingsApi.get", () => settingsApi.get(), "settings_get", undefined],
    ["settingsApi.setAutostart", () => settingsApi.setAutostart(true), "settings_set_autostart", { enabled: true }],
    ["settingsApi.setAutoConnect", () => settingsApi.setAutoConnect(false), "settings_set_auto_connect", { enabled: false }],
    ["settingsApi.openLoginItems", () => settingsApi.openLoginItems(), "settings_open_login_items", undefined],
    ["appUpdateApi.status", () => appUpdateApi.status(), "app_update_status", undefined],
    ["appUpdateApi.check", () => appUpdateApi.check(), "app_update_check", { manual: true }],
    ["appUpdateApi.install", () => appUpdateApi.install(), "app_update_install", undefined],
  ];

  it.each(cases)("%s calls %#", async (_, run, command, args) => {
    bridge.reply(command, null);
    await run();
    expect(bridge.calls).toEqual([{ command, args }]);
  });

  it("passes the core's reply through and the rejection value unchanged", async () => {
    const rejection = { code: "NOT_FOUND", message: "这套配置已经不存在了", reason: "", hint: "刷新列表。" };
    bridge.reply("profiles_active", "p9").reject("profile_select", rejection);
    await expect(api.active()).resolves.toBe("p9");
    await expect(api.select("p1")).rejects.toBe(rejection);
  });
});
