// A person's paths through the page, in one session against the real client under wine:
// import a subscription from its link, see and measure its nodes, connect in system-proxy
// mode, switch the node, test again, disconnect, rename, refresh, put in a new link after the
// token was rotated, import the same link again, import a file, remove, and change the
// start-up settings. Each step builds on the one before.
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import type { Browser, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { Client, driver, proxySettings, wine, windowsPath, workDir } from "./harness";
import { openPage, recordFailure, screenshot, until } from "./page";
import { SubscriptionServer, configOf, makeToken, type Node } from "./subscription";

const nodes: Node[] = [
  { tag: "香港 01", delay: 42 },
  { tag: "日本 02", delay: 87 },
  { tag: "美国 03", delay: "error" },
];
const added: Node = { tag: "新加坡 04", delay: 55 };
// Every request the stand-in kernels' controllers answer, one JSON line each.
const kernelRequests = path.join(workDir, "kernel-requests.log");

const fileNodes: Node[] = [
  { tag: "家里 A", delay: 12 },
  { tag: "家里 B", delay: 30 },
];

describe.sequential("a person's paths through the page", () => {
  let server: SubscriptionServer;
  let client: Client;
  let browser: Browser;
  let page: Page;

  const rail = () => page.getByRole("navigation", { name: "配置列表" });
  const row = (name: string) => rail().getByRole("button", { name, exact: true });
  const detail = () => page.getByRole("region", { name: "配置详情" });
  const nodeCard = () => detail().getByRole("region", { name: "节点" });
  const nodeRow = (tag: string) => nodeCard().getByRole("button", { name: new RegExp(`^${tag}`) });
  const button = (scope: Page | Locator, name: string) => scope.getByRole("button", { name, exact: true });
  const shows = (scope: Page | Locator, text: string | RegExp) =>
    scope.getByText(text, { exact: true }).first().waitFor({ timeout: 30_000 });

  async function readings(): Promise<Record<string, string>> {
    const out: Record<string, string> = {};
    for (const b of await nodeCard().getByRole("button").all()) {
      const name = (await b.textContent()) ?? "";
      const tag = [...nodes, added, ...fileNodes].find((n) => name.startsWith(n.tag))?.tag;
      if (tag) out[tag] = name.slice(tag.length).trim();
    }
    return out;
  }

  async function openSettings(): Promise<Locator> {
    await button(rail(), "设置").click();
    await page.getByRole("heading", { name: "设置", level: 1 }).waitFor();
    return page.getByRole("main");
  }

  beforeAll(async () => {
    server = await SubscriptionServer.start(makeToken("paths"), configOf(nodes));
    rmSync(kernelRequests, { force: true });
    client = await Client.start({ FAKE_KERNEL_SCRIPT: JSON.stringify({ request_log: windowsPath(kernelRequests) }) });
    ({ browser, page } = await openPage(client.pageUrl));
  });

  beforeEach((ctx) => ctx.onTestFailed(() => recordFailure(page, ctx.task.name)));

  afterAll(async () => {
    await browser?.close();
    if (client) {
      const code = await client.quit();
      expect(code, client.log).toBe(0);
    }
    await server?.close();
  });

  it("starts with no profile and imports a subscription from its link", async () => {
    await page.getByRole("heading", { name: "还没有配置" }).waitFor({ timeout: 30_000 });
    await shows(rail(), "还没有配置");
    await screenshot(page, "empty");

    await button(page.getByRole("main"), "导入订阅").click();
    const dialog = page.getByRole("dialog", { name: "导入配置" });
    await dialog.getByLabel("订阅链接").fill(server.link);
    await screenshot(page, "import-dialog");
    await button(dialog, "导入").click();

    await dialog.waitFor({ state: "detached", timeout: 60_000 });
    // (The client's own subscription schedule may download it again at any time.)
    expect(server.downloads).toBeGreaterThanOrEqual(1);
    await expect(row("Zorl").getAttribute("aria-current")).resolves.toBe("true");
    await shows(rail(), /^已同步 · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    await shows(nodeCard(), "3 个节点");
  });

  it("lists the nodes and measures them once by itself", async () => {
    expect(await nodeCard().getByRole("button", { name: /^(香港 01|日本 02|美国 03)/ }).count()).toBe(3);
    // The silent test runs through a kernel of its own while nothing is connected.
    await until(async () => expect(await readings()).toEqual({ "香港 01": "42 ms", "日本 02": "87 ms", "美国 03": "测不通" }), 60_000);
    await expect(button(nodeCard(), "测速").textContent()).resolves.toBe("再试一次");
  });

  it("switches to system-proxy mode and connects; the system's proxy then points at the client", async () => {
    await button(detail(), "接管方式：Tun 模式").click();
    await page.getByRole("listbox", { name: "接管方式" }).getByRole("option", { name: /Proxy 模式/ }).click();
    await shows(detail(), "已切到 Proxy 模式");
    await button(detail(), "接管方式：Proxy 模式").waitFor();

    await button(detail(), "连接").click();
    await shows(detail(), "已连接");
    await button(detail(), "断开 VPN").waitFor();
    await expect(nodeRow("香港 01").getAttribute("aria-current")).resolves.toBe("true");
    await shows(nodeCard(), "3 个节点 · 点一行即可切换");

    const proxy = await proxySettings();
    expect(proxy.enabled).toBe(true);
    expect(proxy.server).toMatch(/127\.0\.0\.1:\d+/);
    await screenshot(page, "connected");
  });

  it("shows the local proxy address in the settings and copies it", async () => {
    const settings = await openSettings();
    await shows(settings, "本机代理地址");
    const { server: proxyServer } = await proxySettings();
    const address = proxyServer!.match(/127\.0\.0\.1:\d+/)![0];
    await shows(settings, address);
    await button(settings, "复制").click();
    await until(async () => expect(await button(settings, "复制").textContent()).toContain("已复制"));
    expect((await driver(["read-clipboard"])).stdout).toBe(address);
    await screenshot(page, "settings");
    await button(settings, "返回配置").click();
    await detail().waitFor();
  });

  it("switches the node of the running connection", async () => {
    await nodeRow("日本 02").click();
    await until(async () => expect(await nodeRow("日本 02").getAttribute("aria-current")).toBe("true"));
    expect(await nodeRow("香港 01").getAttribute("aria-current")).toBeNull();
    // The running kernel's selector was switched, not only the choice recorded.
    const requests = existsSync(kernelRequests)
      ? readFileSync(kernelRequests, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as { method: string; target: string; body: string })
      : [];
    expect(requests.filter((r) => r.method === "PUT").map((r) => [decodeURIComponent(r.target), JSON.parse(r.body)])).toEqual([
      ["/proxies/节点选择", { name: "日本 02" }],
    ]);
    await shows(detail(), "已连接");
  });

  it("runs the delay test through the running connection", async () => {
    await button(nodeCard(), "测速").click();
    await until(async () => expect(await button(nodeCard(), "测速").isEnabled()).toBe(true));
    expect(await readings()).toEqual({ "香港 01": "42 ms", "日本 02": "87 ms", "美国 03": "测不通" });
  });

  it("disconnects: the proxy setting is put back and the last readings stay", async () => {
    await button(detail(), "断开 VPN").click();
    await shows(detail(), "未连接");
    await button(detail(), "连接").waitFor();
    expect((await proxySettings()).enabled).toBe(false);
    expect(await readings()).toEqual({ "香港 01": "42 ms", "日本 02": "87 ms", "美国 03": "测不通" });
    // The chosen node is remembered for the next connect.
    await expect(nodeRow("日本 02").getAttribute("aria-current")).resolves.toBe("true");
  });

  it("renames the profile, and the new name is the client's after a reload", async () => {
    await button(rail(), "更多操作 Zorl").click();
    await page.getByRole("menu", { name: "Zorl 的操作" }).getByRole("menuitem", { name: "重命名" }).click();
    const field = rail().getByRole("textbox", { name: "配置名称" });
    await field.fill("公司线路");
    await field.press("Enter");
    await row("公司线路").waitFor();
    expect(await row("Zorl").count()).toBe(0);

    await page.reload();
    await row("公司线路").waitFor({ timeout: 30_000 });
    await shows(nodeCard(), "3 个节点");
  });

  it("refreshes the subscription and shows the provider's new node", async () => {
    server.config = configOf([...nodes, added]);
    const before = server.downloads;
    await button(rail(), "刷新 公司线路").click();
    await shows(nodeCard(), "4 个节点");
    await nodeRow("新加坡 04").waitFor();
    expect(server.downloads).toBeGreaterThan(before);
  });

  it("after the provider rotated the token: the refresh says so, and a new link brings it back", async () => {
    server.token = makeToken("rotated");
    await button(rail(), "刷新 公司线路").click();
    // The outcome is the profile's: its row and its detail say the link no longer holds.
    await shows(rail(), /^链接已失效 · /);
    await expect(detail().getByRole("alert").allTextContents()).resolves.toEqual(["链接已失效，回主客户端重新复制"]);

    await button(rail(), "更多操作 公司线路").click();
    await page.getByRole("menu", { name: "公司线路 的操作" }).getByRole("menuitem", { name: "编辑信息" }).click();
    const dialog = page.getByRole("dialog", { name: "编辑配置信息" });
    await shows(dialog, new RegExp(`^这套配置的来源是 localhost:${server.port}。`));
    await dialog.getByLabel("订阅链接").fill(server.link);
    await screenshot(page, "edit-dialog");
    await button(dialog, "保存").click();
    await dialog.waitFor({ state: "detached", timeout: 60_000 });
    await shows(rail(), /^已同步 · /);
    expect(await detail().getByRole("alert").count()).toBe(0);
    await shows(nodeCard(), "4 个节点");
  });

  it("a link that is already imported asks first; importing anyway adds a second profile", async () => {
    const before = server.downloads;
    await button(rail(), "导入订阅").click();
    const dialog = page.getByRole("dialog", { name: "导入配置" });
    await dialog.getByLabel("订阅链接").fill(server.link);
    await button(dialog, "导入").click();
    await shows(dialog, "这个链接和已经导入的《公司线路》是同一个订阅。");
    await shows(dialog, "再导一份，左栏会多出一条一样的配置，两条都会各自刷新。");
    expect(server.downloads).toBe(before);

    await button(dialog, "仍然导入").click();
    await dialog.waitFor({ state: "detached", timeout: 60_000 });
    await until(async () => expect(await row("Zorl").getAttribute("aria-current")).toBe("true"), 30_000);
    await row("公司线路").waitFor();
    expect(server.downloads).toBeGreaterThan(before);
  });

  it("imports a local sing-box configuration file through the open dialog", async () => {
    const file = path.join(workDir, "home-nodes.json");
    writeFileSync(file, JSON.stringify(configOf(fileNodes), null, 2));

    await button(rail(), "导入订阅").click();
    const dialog = page.getByRole("dialog", { name: "导入配置" });
    // The open dialog is the system's own window; the driver answers it as a person would.
    const chosen = driver(["choose-file", windowsPath(file), "30000"]);
    await button(dialog, "从文件导入…").click();
    const answered = await chosen;
    expect(answered.code, answered.stderr).toBe(0);

    await dialog.waitFor({ state: "detached", timeout: 60_000 });
    await until(async () => expect(await row("home-nodes").getAttribute("aria-current")).toBe("true"), 30_000);
    await shows(nodeCard(), "2 个节点");
    // A file takes part in no synchronisation and has nothing to refresh.
    await shows(rail(), "不参与同步");
    expect(await button(rail(), "刷新 home-nodes").count()).toBe(0);
    await until(async () => expect(await readings()).toEqual({ "家里 A": "12 ms", "家里 B": "30 ms" }), 60_000);
  });

  it("removes the subscription profile; the file profile stays shown", async () => {
    await button(rail(), "更多操作 公司线路").click();
    await page.getByRole("menu", { name: "公司线路 的操作" }).getByRole("menuitem", { name: "删除" }).click();
    const confirm = rail().getByRole("group", { name: "确认删除 公司线路" });
    await shows(confirm, "删除后本机副本与已保存的链接都会消失。");
    await button(confirm, "确认删除").click();
    await row("公司线路").waitFor({ state: "detached" });
    await expect(row("home-nodes").getAttribute("aria-current")).resolves.toBe("true");

    await page.reload();
    await row("home-nodes").waitFor({ timeout: 30_000 });
    expect(await row("公司线路").count()).toBe(0);
  });

  it("changes both start-up switches; they hold after a reload and the login item follows", async () => {
    const runValue = async () => {
      const out = await wine("reg", ["query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"]);
      return /zorl-cli\.exe/i.test(out.stdout);
    };
    for (const label of ["开机自启", "启动时自动连接"]) {
      let settings = await openSettings();
      const toggle = () => settings.getByRole("switch", { name: label });
      await until(async () => expect(await toggle().isEnabled()).toBe(true));
      const before = (await toggle().getAttribute("aria-checked")) === "true";

      await toggle().click();
      await until(async () => expect(await toggle().getAttribute("aria-checked")).toBe(String(!before)));
      if (label === "开机自启") expect(await runValue()).toBe(!before);
      if (label === "开机自启" && !before) await screenshot(page, "settings-switched");

      await page.reload();
      settings = await openSettings();
      await until(async () => expect(await toggle().getAttribute("aria-checked")).toBe(String(!before)));

      // Back as it was, so that later starts of the client are plain ones.
      await toggle().click();
      await until(async () => expect(await toggle().getAttribute("aria-checked")).toBe(String(before)));
      if (label === "开机自启") expect(await runValue()).toBe(before);
      await button(settings, "返回配置").click();
    }
  });
});
