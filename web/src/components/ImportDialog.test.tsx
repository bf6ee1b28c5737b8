import { fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Profile } from "../api/types";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { idle, profile, scriptStore, settingsInfo } from "../test/fixtures";
import { renderApp, userWithClock } from "../test/render";
import { flush, useFakeClock } from "../test/time";
import { EditProfileDialog } from "./EditProfileDialog";
import { ImportDialog } from "./ImportDialog";

let bridge: FakeBridge;
const LINK = "https://zorl:zl_token@sub.example.test/v1/mobile/profile";
const appError = (code: string, message: string, reason = "", hint = "") => ({ code, message, reason, hint });

beforeEach(() => {
  useFakeClock();
  bridge = installFakeBridge();
});

function renderImport() {
  const onClose = vi.fn();
  const onImported = vi.fn();
  const user = userWithClock();
  render(<ImportDialog onClose={onClose} onImported={onImported} />);
  return { user, onClose, onImported };
}

const field = () => screen.getByRole("textbox", { name: "订阅链接" });

describe("import dialog", () => {
  it("is a labelled modal with the link field focused and the sample link as placeholder", () => {
    renderImport();
    const dialog = screen.getByRole("dialog", { name: "导入配置" });
    expect(dialog).toHaveAccessibleDescription("粘贴主客户端给出的订阅链接。链接里带令牌，导入后只保存在本机的密钥里。");
    expect(field()).toHaveFocus();
    expect(field()).toHaveAttribute("placeholder", "https://zorl:…@主机/v1/mobile/profile");
  });

  it("a link of blanks cannot be imported, not even with Enter", async () => {
    const { user } = renderImport();
    await user.type(field(), "   ");
    expect(screen.getByRole("button", { name: "导入" })).toBeDisabled();
    await user.keyboard("{Enter}");
    await flush();
    expect(bridge.calls).toHaveLength(0);
  });

  it("imports a new link as typed", async () => {
    const created = profile("n");
    bridge.reply("profile_find_duplicate_url", null).reply("profile_import_url", created);
    const { user, onImported } = renderImport();
    await user.type(field(), ` ${LINK}{Enter}`);
    await flush();
    expect(bridge.calls).toEqual([
      { command: "profile_find_duplicate_url", args: { url: ` ${LINK}` } },
      { command: "profile_import_url", args: { url: ` ${LINK}` } },
    ]);
    expect(onImported).toHaveBeenCalledWith(created);
  });

  it("a stored link is not downloaded until the user says so", async () => {
    bridge.reply("profile_find_duplicate_url", profile("old", { name: "家里" })).reply("profile_import_url", profile("n"));
    const { user, onImported } = renderImport();
    await user.type(field(), LINK);
    await user.click(screen.getByRole("button", { name: "导入" }));
    await flush();
    expect(screen.getByText("这个链接和已经导入的《家里》是同一个订阅。")).toBeInTheDocument();
    expect(screen.getByText("再导一份，左栏会多出一条一样的配置，两条都会各自刷新。")).toBeInTheDocument();
    expect(bridge.callsOf("profile_import_url")).toHaveLength(0);

    // "取消" in the question brings the form back with the link.
    await user.click(screen.getByRole("button", { name: "取消" }));
    expect(field()).toHaveValue(LINK);
    expect(field()).toHaveFocus();

    await user.click(screen.getByRole("button", { name: "导入" }));
    await flush();
    await user.click(screen.getByRole("button", { name: "仍然导入" }));
    await flush();
    expect(bridge.callsOf("profile_import_url").map((c) => c.args)).toEqual([{ url: LINK }]);
    expect(bridge.callsOf("profile_find_duplicate_url")).toHaveLength(2);
    expect(onImported).toHaveBeenCalledTimes(1);
  });

  it("a failed import anyway keeps the question and shows the error", async () => {
    bridge
      .reply("profile_find_duplicate_url", profile("old", { name: "家里" }))
      .reject("profile_import_url", appError("UNAUTHORIZED", "链接已失效", "令牌被撤销了", "回主客户端重新生成链接。"));
    const { user } = renderImport();
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    await user.click(screen.getByRole("button", { name: "仍然导入" }));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("链接已失效令牌被撤销了回主客户端重新生成链接。");
    expect(screen.getByRole("button", { name: "仍然导入" })).toBeEnabled();
  });

  it("a rejected duplicate check stops before any download", async () => {
    bridge.reject("profile_find_duplicate_url", appError("INVALID_ARGUMENT", "订阅链接格式不对"));
    const { user } = renderImport();
    await user.type(field(), "http://nope{Enter}");
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("订阅链接格式不对");
    expect(bridge.commands()).toEqual(["profile_find_duplicate_url"]);
    expect(field()).toHaveValue("http://nope");
  });

  it("imports from a file, asking the native dialog for one sing-box configuration", async () => {
    bridge.fileChoice = "C:\\cfg\\a.json";
    bridge.reply("profile_find_duplicate_file", null).reply("profile_import_file", profile("f"));
    const { user, onImported } = renderImport();
    await user.click(screen.getByRole("button", { name: "从文件导入…" }));
    await flush();
    expect(bridge.fileFilters).toEqual([[{ name: "sing-box 配置", extensions: ["json"] }]]);
    expect(bridge.calls).toEqual([
      { command: "profile_find_duplicate_file", args: { path: "C:\\cfg\\a.json" } },
      { command: "profile_import_file", args: { path: "C:\\cfg\\a.json" } },
    ]);
    expect(onImported).toHaveBeenCalled();
  });

  it("the same file twice asks with the file wording; a cancelled file dialog changes nothing", async () => {
    bridge.fileChoice = null;
    const { user } = renderImport();
    await user.click(screen.getByRole("button", { name: "从文件导入…" }));
    await flush();
    expect(bridge.calls).toHaveLength(0);

    bridge.fileChoice = "C:\\cfg\\a.json";
    bridge.reply("profile_find_duplicate_file", profile("old", { name: "本地" })).reply("profile_import_file", profile("f"));
    await user.click(screen.getByRole("button", { name: "从文件导入…" }));
    await flush();
    expect(screen.getByText("这份文件和已经导入的《本地》是同一份内容。")).toBeInTheDocument();
    expect(screen.getByText("再导一份，左栏会多出一条一样的配置。")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "仍然导入" }));
    await flush();
    expect(bridge.callsOf("profile_import_file").map((c) => c.args)).toEqual([{ path: "C:\\cfg\\a.json" }]);
  });

  it("nothing closes it while an import runs; afterwards Escape does", async () => {
    bridge.reply("profile_find_duplicate_url", null).hold("profile_import_url");
    const { user, onClose } = renderImport();
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    expect(screen.getByRole("button", { name: "导入中…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "取消" })).toBeDisabled();
    await user.keyboard("{Escape}");
    fireEvent.mouseDown(document.querySelector(".overlay")!);
    expect(onClose).not.toHaveBeenCalled();

    bridge.pending("profile_import_url")[0].reject(appError("SYNC_FAILED", "订阅拉取失败"));
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("订阅拉取失败");
    expect(field()).toHaveValue(LINK);
    await user.keyboard("{Escape}");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a step back drops the question first; a press that starts inside the dialog does not close it", async () => {
    bridge.reply("profile_find_duplicate_url", profile("old", { name: "家里" }));
    const { user, onClose } = renderImport();
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    await user.keyboard("{Escape}");
    expect(field()).toHaveValue(LINK);
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.mouseDown(field());
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector(".overlay")!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps Tab and Shift+Tab inside the dialog", async () => {
    const { user } = renderImport();
    await user.type(field(), "x");
    const last = screen.getByRole("button", { name: "导入" });
    last.focus();
    await user.tab();
    expect(field()).toHaveFocus();
    await user.tab({ shift: true });
    expect(last).toHaveFocus();
  });
});

describe("edit dialog", () => {
  const editing = profile("e", { name: "家里", source: { kind: "subscription", host: "old.example.test" } });

  function renderEdit(p: Profile = editing) {
    const onClose = vi.fn();
    const onSaved = vi.fn();
    const user = userWithClock();
    render(<EditProfileDialog profile={p} onClose={onClose} onSaved={onSaved} />);
    return { user, onClose, onSaved };
  }

  it("names the source host, never shows the old link, and saves a link the profile already has without asking", async () => {
    bridge.reply("profile_find_duplicate_url", editing).reply("profile_edit_url", editing);
    const { user, onSaved } = renderEdit();
    const dialog = screen.getByRole("dialog", { name: "编辑配置信息" });
    expect(dialog).toHaveTextContent(
      "这套配置的来源是 old.example.test。粘贴主客户端重新生成的链接，名称、接管方式与流量范围都会保留；保存后会按新链接重新拉取一次节点。",
    );
    expect(field()).toHaveValue("");
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    expect(bridge.callsOf("profile_edit_url").map((c) => c.args)).toEqual([{ id: "e", url: LINK }]);
    expect(onSaved).toHaveBeenCalledWith(editing);
  });

  it("a link another profile uses asks first; 取消 keeps the link typed", async () => {
    bridge.reply("profile_find_duplicate_url", profile("o", { name: "公司" })).reply("profile_edit_url", editing);
    const { user, onSaved } = renderEdit();
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    expect(screen.getByText("这个链接和已经导入的《公司》是同一个订阅。")).toBeInTheDocument();
    expect(screen.getByText("再保存一次，两条配置会各自刷新同一份订阅。")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "取消" }));
    expect(field()).toHaveValue(LINK);
    expect(bridge.callsOf("profile_edit_url")).toHaveLength(0);

    await user.click(screen.getByRole("button", { name: "保存" }));
    await flush();
    await user.click(screen.getByRole("button", { name: "仍然保存" }));
    await flush();
    expect(bridge.callsOf("profile_edit_url").map((c) => c.args)).toEqual([{ id: "e", url: LINK }]);
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it("a failed save shows the error in the dialog and keeps it open", async () => {
    bridge.reply("profile_find_duplicate_url", null).reject("profile_edit_url", appError("FORBIDDEN", "账户没有权限", "", "联系服务商。"));
    const { user, onClose } = renderEdit();
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent("账户没有权限联系服务商。");
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "保存" })).toBeEnabled();
  });
});

describe("dialogs in the page", () => {
  beforeEach(() => {
    bridge.reply("connection_status", idle).reply("settings_get", settingsInfo()).reply("nodes_test", []);
  });

  it("focus returns to the opener on cancel, and to the rail's import button after the first import", async () => {
    let store: Profile[] = [];
    scriptStore(bridge, () => store, null);
    const { user } = await renderApp();
    const [railButton, emptyButton] = screen.getAllByRole("button", { name: "导入订阅" });
    expect(railButton.closest("nav")).not.toBeNull();

    await user.click(emptyButton);
    await user.keyboard("{Escape}");
    await flush();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(emptyButton).toHaveFocus();

    const created = profile("n", { name: "新订阅" });
    bridge.reply("profile_find_duplicate_url", null).reply("profile_import_url", () => {
      store = [created];
      return created;
    });
    await user.click(emptyButton);
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    await flush();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(screen.getByRole("button", { name: "新订阅" })).toHaveAttribute("aria-current", "true");
    expect(bridge.callsOf("profile_detail").map((c) => c.args)).toEqual([{ id: "n" }]);
    expect(screen.getByRole("button", { name: "导入订阅" })).toHaveFocus();
  });

  it("a successful import clears the page error", async () => {
    scriptStore(bridge, [profile("a")], "a");
    bridge.reply("profile_find_duplicate_url", null).reply("profile_import_url", profile("b"));
    const { user } = await renderApp();
    bridge.emit("action-error", appError("WAKE_UNREACHABLE", "醒来后连不上"));
    await flush();
    await user.click(screen.getByRole("button", { name: "导入订阅" }));
    await user.type(field(), `${LINK}{Enter}`);
    await flush();
    expect(screen.queryByText("醒来后连不上")).not.toBeInTheDocument();
  });

  it.each(["while the import's reload runs", "after the import's reload"])(
    "the imported profile stays shown when the core's profiles-changed arrives %s",
    async (when) => {
      let store = [profile("a", { created_at: 1 })];
      let emitDuringList = false;
      scriptStore(bridge, () => store, "a");
      bridge.reply("profiles_list", () => {
        if (emitDuringList) {
          emitDuringList = false;
          bridge.emit("profiles-changed", null);
        }
        return store;
      });
      bridge.reply("profile_find_duplicate_url", null).reply("profile_import_url", () => {
        store = [...store, profile("b", { created_at: 2 })];
        emitDuringList = when === "while the import's reload runs";
        return store[1];
      });
      const { user } = await renderApp();
      await user.click(screen.getByRole("button", { name: "导入订阅" }));
      await user.type(field(), `${LINK}{Enter}`);
      await flush();
      if (when === "after the import's reload") {
        bridge.emit("profiles-changed", null);
        await flush();
      }
      // The core keeps "a" active; the page shows what was just imported.
      expect(screen.getByRole("button", { name: "配置 b" })).toHaveAttribute("aria-current", "true");
      expect(screen.getByRole("button", { name: "配置 a" })).not.toHaveAttribute("aria-current");
    },
  );

  it("the edit dialog closes when its profile is removed meanwhile, and a save reloads onto it", async () => {
    let store = [profile("a", { name: "一", created_at: 2 }), profile("b", { name: "二", created_at: 1 })];
    scriptStore(bridge, () => store, "a");
    const { user } = await renderApp();
    await user.click(screen.getByRole("button", { name: "更多操作 二" }));
    await user.click(screen.getByRole("menuitem", { name: "编辑信息" }));
    expect(screen.getByRole("dialog", { name: "编辑配置信息" })).toBeInTheDocument();
    store = [store[0]];
    bridge.emit("profiles-changed", { active_id: "a" });
    await flush();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();

    bridge.reply("profile_find_duplicate_url", null).reply("profile_edit_url", store[0]);
    await user.click(screen.getByRole("button", { name: "更多操作 一" }));
    await user.click(screen.getByRole("menuitem", { name: "编辑信息" }));
    await user.type(within(screen.getByRole("dialog")).getByRole("textbox"), `${LINK}{Enter}`);
    await flush();
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    expect(bridge.callsOf("profile_detail").slice(-1)[0]?.args).toEqual({ id: "a" });
  });
});
