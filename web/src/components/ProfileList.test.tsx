import { fireEvent, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import type { Profile } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { idle, profile, scriptStore, settingsInfo } from "../test/fixtures";
import { renderApp } from "../test/render";
import { flush, useFakeClock } from "../test/time";

let bridge: FakeBridge;
let store: Profile[];

beforeEach(() => {
  useFakeClock();
  bridge = installFakeBridge();
  bridge.reply("connection_status", idle).reply("settings_get", settingsInfo()).reply("nodes_test", []);
});

const rail = () => within(screen.getByRole("navigation", { name: "配置列表" }));
const row = (name: string) => rail().getByRole("button", { name });

describe("rows", () => {
  it("tells same-named profiles apart by creation time until one is renamed", async () => {
    const first = Date.UTC(2026, 0, 5, 1, 2); // 01-05 09:02 in Shanghai
    const second = Date.UTC(2026, 1, 7, 14, 30); // 02-07 22:30
    store = [profile("a", { name: "家里", created_at: first }), profile("b", { name: "家里", created_at: second })];
    scriptStore(bridge, () => store, "b");
    bridge.reply("profile_rename", (args: { id: string; name: string }) => {
      store = store.map((p) => (p.id === args.id ? { ...p, name: args.name } : p));
      return store.find((p) => p.id === args.id);
    });
    const { user } = await renderApp();
    const rows = rail().getAllByRole("button", { name: "家里" });
    expect(rows[0]).toHaveTextContent("建于 02-07 22:30 · 不参与同步");
    expect(rows[1]).toHaveTextContent("建于 01-05 09:02 · 不参与同步");

    await user.click(within(rows[1]).getByRole("button", { name: "更多操作 家里" }));
    await user.click(screen.getByRole("menuitem", { name: "重命名" }));
    const field = screen.getByRole("textbox", { name: "配置名称" });
    expect(field).toHaveFocus();
    await user.clear(field);
    await user.type(field, "  公司  {Enter}");
    await flush();
    expect(bridge.callsOf("profile_rename").map((c) => c.args)).toEqual([{ id: "a", name: "公司" }]);
    expect(row("公司")).not.toHaveTextContent("建于");
    expect(row("家里")).not.toHaveTextContent("建于");
  });

  it.each([
    ["never synchronised", { sync_state: "never", last_synced_at: null }, /^不参与同步$/],
    ["synchronised", { sync_state: "ok", last_synced_at: Date.UTC(2026, 3, 9, 16, 7) }, /^已同步 · 2026-04-10 00:07$/],
    ["failed", { sync_state: "failed", last_synced_at: null }, /^上次同步失败$/],
    ["unauthorized", { sync_state: "unauthorized", last_synced_at: null }, /^链接已失效$/],
  ] as const)("second line when %s", async (_, over, text) => {
    scriptStore(bridge, [profile("a", { name: "一", ...over })], "a");
    await renderApp();
    expect(row("一").querySelector(".row__meta")).toHaveTextContent(text);
  });

  it("a file profile has no refresh button and no link editing", async () => {
    scriptStore(bridge, [profile("f", { name: "本地", source: { kind: "file", path: "C:\\a.json", name: "a.json" } })], "f");
    const { user } = await renderApp();
    expect(rail().queryByRole("button", { name: "刷新 本地" })).not.toBeInTheDocument();
    await user.click(rail().getByRole("button", { name: "更多操作 本地" }));
    const menu = screen.getByRole("menu", { name: "本地 的操作" });
    expect(within(menu).getAllByRole("menuitem").map((m) => m.textContent)).toEqual(["重命名", "删除"]);
  });

  it("the row menu closes on Escape and on a press outside", async () => {
    scriptStore(bridge, [profile("a", { name: "一" })], "a");
    const { user } = await renderApp();
    await user.click(rail().getByRole("button", { name: "更多操作 一" }));
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).not.toBeInTheDocument();
    await user.click(rail().getByRole("button", { name: "更多操作 一" }));
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("menu")).not.toBeInTheDocument();
  });
});

describe("select and refresh", () => {
  beforeEach(() => {
    store = [profile("a", { name: "一", created_at: 2 }), profile("b", { name: "二", created_at: 1 })];
    scriptStore(bridge, () => store, "a");
  });

  it("selecting a row by click or keyboard selects it in the core and shows its detail", async () => {
    const { user } = await renderApp();
    await user.click(row("二"));
    await flush();
    expect(bridge.callsOf("profile_select").map((c) => c.args)).toEqual([{ id: "b" }]);
    expect(row("二")).toHaveAttribute("aria-current", "true");
    expect(screen.getByText("b-node-1")).toBeInTheDocument();

    row("一").focus();
    await user.keyboard("{Enter}");
    await flush();
    expect(screen.getByText("a-node-1")).toBeInTheDocument();
    expect(bridge.callsOf("profile_select")).toHaveLength(2);
  });

  it("a failed select shows the page error and keeps the detail", async () => {
    bridge.reject("profile_select", { code: "NOT_FOUND", message: "这套配置已经不存在了", reason: "", hint: "刷新列表后重新选择。" });
    const { user } = await renderApp();
    await user.click(row("二"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("这套配置已经不存在了刷新列表后重新选择。");
    expect(screen.getByText("a-node-1")).toBeInTheDocument();
  });

  it("one refresh at a time: every refresh button is disabled until it ends, then the list reloads onto it", async () => {
    bridge.hold("profile_refresh");
    const { user } = await renderApp();
    await user.click(rail().getByRole("button", { name: "刷新 二" }));
    expect(rail().getByRole("button", { name: "刷新 一" })).toBeDisabled();
    expect(rail().getByRole("button", { name: "刷新 二" })).toBeDisabled();
    const lists = bridge.callsOf("profiles_list").length;
    bridge.pending("profile_refresh")[0].resolve(store[1]);
    await flush();
    await flush();
    expect(rail().getByRole("button", { name: "刷新 一" })).toBeEnabled();
    expect(bridge.callsOf("profiles_list").length).toBe(lists + 1);
    expect(row("二")).toHaveAttribute("aria-current", "true");
    expect(bridge.callsOf("profile_refresh")).toHaveLength(1);
  });
});

describe("inline rename", () => {
  beforeEach(() => {
    store = [profile("a", { name: "一", created_at: 2 }), profile("b", { name: "二", created_at: 1 })];
    scriptStore(bridge, () => store, "a");
    bridge.reply("profile_rename", (args: { id: string; name: string }) => ({ ...store[0], name: args.name }));
  });

  it("Escape keeps the old name and sends nothing, although the field then loses focus", async () => {
    const { user } = await renderApp();
    await user.dblClick(within(row("一")).getByText("一"));
    const field = screen.getByRole("textbox", { name: "配置名称" });
    await user.type(field, "改过");
    await user.keyboard("{Escape}");
    fireEvent.blur(field);
    await flush();
    expect(screen.queryByRole("textbox", { name: "配置名称" })).not.toBeInTheDocument();
    expect(row("一")).toBeInTheDocument();
    expect(bridge.callsOf("profile_rename")).toHaveLength(0);
  });

  it.each([
    ["blank", "   "],
    ["unchanged after trimming", " 一 "],
  ])("a %s name never reaches the core", async (_, typed) => {
    const { user } = await renderApp();
    await user.dblClick(within(row("一")).getByText("一"));
    const field = screen.getByRole("textbox", { name: "配置名称" });
    await user.clear(field);
    await user.type(field, `${typed}{Enter}`);
    await flush();
    expect(bridge.callsOf("profile_rename")).toHaveLength(0);
  });

  it("leaving the field saves once; a profile not shown only re-reads the list", async () => {
    const { user } = await renderApp();
    await user.click(rail().getByRole("button", { name: "更多操作 二" }));
    await user.click(screen.getByRole("menuitem", { name: "重命名" }));
    const field = screen.getByRole("textbox", { name: "配置名称" });
    await user.click(field);
    expect(bridge.callsOf("profile_select")).toHaveLength(0); // clicks in the field do not select
    await user.clear(field);
    await user.type(field, "新二");
    fireEvent.blur(field);
    fireEvent.blur(field);
    await flush();
    expect(bridge.callsOf("profile_rename").map((c) => c.args)).toEqual([{ id: "b", name: "新二" }]);
    expect(bridge.callsOf("profiles_active")).toHaveLength(1); // no full reload
  });

  it.each([
    ["the shown profile", "一", "a"],
    ["a profile not shown", "二", "b"],
  ])("for %s: a refused name stays in the field as typed; a rename that then succeeds clears the error", async (_, name, id) => {
    const tooLong = "长".repeat(300);
    bridge.reply("profile_rename", (args: { id: string; name: string }) => {
      if (args.name.length > 60)
        return Promise.reject({ code: "INVALID_ARGUMENT", message: "名称最多 60 个字符", reason: "", hint: "" });
      store = store.map((p) => (p.id === args.id ? { ...p, name: args.name } : p));
      return store.find((p) => p.id === args.id);
    });
    const { user } = await renderApp();
    await user.dblClick(within(row(name)).getByText(name));
    fireEvent.change(screen.getByRole("textbox", { name: "配置名称" }), { target: { value: ` ${tooLong}` } });
    await user.keyboard("{Enter}");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("名称最多 60 个字符");
    const field = screen.getByRole("textbox", { name: "配置名称" });
    expect(field).toHaveValue(` ${tooLong}`);
    expect(field).toHaveFocus();
    expect(row(name)).toBeInTheDocument();

    // The caret is after the kept text: typing goes on from there.
    await user.keyboard("{Backspace>250}{Enter}");
    await flush();
    expect(bridge.callsOf("profile_rename").map((c) => c.args)).toEqual([
      { id, name: tooLong },
      { id, name: "长".repeat(50) },
    ]);
    expect(row("长".repeat(50))).toBeInTheDocument();
    expect(screen.queryByRole("textbox", { name: "配置名称" })).not.toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
  });

  it("a refusal that comes back while another row is being renamed leaves that editor alone", async () => {
    bridge.hold("profile_rename");
    const { user } = await renderApp();
    await user.dblClick(within(row("一")).getByText("一"));
    await user.keyboard("{Backspace}甲{Enter}");
    await user.dblClick(within(row("二")).getByText("二"));
    await user.keyboard("{Backspace}乙");
    bridge.pending("profile_rename")[0].reject({ code: "INTERNAL", message: "写不了配置文件", reason: "", hint: "" });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("写不了配置文件");
    expect(screen.getAllByRole("textbox", { name: "配置名称" })).toHaveLength(1);
    expect(within(row("二")).getByRole("textbox", { name: "配置名称" })).toHaveValue("乙");
  });
});

describe("remove", () => {
  beforeEach(() => {
    store = [profile("a", { name: "一", created_at: 3 }), profile("b", { name: "二", created_at: 2 }), profile("c", { name: "三", created_at: 1 })];
    scriptStore(bridge, () => store, "b");
  });

  it("removing the shown profile drops its detail at once and then shows the store's active one", async () => {
    let active: string | null = "b";
    bridge.reply("profiles_active", () => active).hold("profile_remove");
    const { user } = await renderApp();
    expect(screen.getByText("b-node-1")).toBeInTheDocument();
    await user.click(rail().getByRole("button", { name: "更多操作 二" }));
    await user.click(screen.getByRole("menuitem", { name: "删除" }));
    const confirm = screen.getByRole("group", { name: "确认删除 二" });
    expect(confirm).toHaveTextContent("删除后本机副本与已保存的链接都会消失。");

    bridge.hold("profiles_list");
    await user.click(within(confirm).getByRole("button", { name: "确认删除" }));
    store = store.filter((p) => p.id !== "b");
    active = "a";
    bridge.pending("profile_remove")[0].resolve(null);
    await flush();
    expect(screen.queryByText("b-node-1")).not.toBeInTheDocument();
    bridge.pending("profiles_list")[0].resolve(store);
    await flush();
    await flush();
    expect(screen.getByText("a-node-1")).toBeInTheDocument();
    expect(row("一")).toHaveAttribute("aria-current", "true");
  });

  it("removing another profile keeps the shown one; cancelling the confirmation removes nothing", async () => {
    bridge.reply("profile_remove", () => {
      store = store.filter((p) => p.id !== "c");
      return null;
    });
    bridge.reply("profiles_active", "a"); // the store's active differs from the shown one
    const { user } = await renderApp();
    await user.click(row("二")); // shown: b
    await flush();

    await user.click(rail().getByRole("button", { name: "更多操作 一" }));
    await user.click(screen.getByRole("menuitem", { name: "删除" }));
    await user.click(within(screen.getByRole("group", { name: "确认删除 一" })).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("group")).not.toBeInTheDocument();

    await user.click(rail().getByRole("button", { name: "更多操作 三" }));
    await user.click(screen.getByRole("menuitem", { name: "删除" }));
    await user.click(screen.getByRole("button", { name: "确认删除" }));
    await flush();
    await flush();
    expect(bridge.callsOf("profile_remove").map((c) => c.args)).toEqual([{ id: "c" }]);
    expect(rail().queryByRole("button", { name: "三" })).not.toBeInTheDocument();
    expect(row("二")).toHaveAttribute("aria-current", "true");
    expect(screen.getByText("b-node-1")).toBeInTheDocument();
  });

  it("a failed removal shows the page error and keeps list and detail", async () => {
    bridge.reject("profile_remove", { code: "INTERNAL", message: "读写本地文件失败：拒绝访问", reason: "", hint: "" });
    const { user } = await renderApp();
    await user.click(rail().getByRole("button", { name: "更多操作 二" }));
    await user.click(screen.getByRole("menuitem", { name: "删除" }));
    await user.click(screen.getByRole("button", { name: "确认删除" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("读写本地文件失败：拒绝访问");
    expect(screen.getByText("b-node-1")).toBeInTheDocument();
  });
});

it("the edit entry opens the link dialog for that profile", async () => {
  scriptStore(bridge, [profile("a", { name: "一" })], "a");
  const { user } = await renderApp();
  await user.click(rail().getByRole("button", { name: "更多操作 一" }));
  await user.click(screen.getByRole("menuitem", { name: "编辑信息" }));
  expect(screen.getByRole("dialog", { name: "编辑配置信息" })).toHaveTextContent("这套配置的来源是 sub.example.test。");
});
