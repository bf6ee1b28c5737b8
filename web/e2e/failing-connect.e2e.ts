// A connect that fails says why, in the lines the core gave (what happened, the reason when
// there is one, what to do), offers to connect again, and leaves the system's proxy as it
// was. Two real failures: TUN mode on a machine without the helper service, and a kernel
// that cannot bind its local proxy port (scripted), as when another program holds it.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { Client, clearClientData, proxySettings } from "./harness";
import { button, importFirstSubscription, openPage, recordFailure, screenshot } from "./page";
import { SubscriptionServer, configOf, makeToken } from "./subscription";

describe.sequential("a connect that fails", () => {
  let server: SubscriptionServer;
  let client: Client;
  let browser: Browser;
  let page: Page;

  const detail = () => page.getByRole("region", { name: "配置详情" });
  const failureLines = async () => (await detail().getByRole("alert").locator("p").allTextContents()).map((l) => l.trim());

  beforeAll(async () => {
    clearClientData();
    server = await SubscriptionServer.start(makeToken("failing"), configOf([{ tag: "香港 01", delay: 40 }]));
    client = await Client.start({ FAKE_KERNEL_SCRIPT: JSON.stringify({ refuse_bind: "inbound" }) });
    ({ browser, page } = await openPage(client.pageUrl));
    await importFirstSubscription(page, server.link);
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

  it("in TUN mode without the helper service: three lines and no permission guide", async () => {
    // A new profile takes over all traffic (TUN), which needs the helper; none is installed.
    await button(detail(), "接管方式：Tun 模式").waitFor();
    await button(detail(), "连接").click();
    await detail().getByText("连接失败", { exact: true }).waitFor({ timeout: 30_000 });
    await button(detail(), "重新连接").waitFor();
    expect(await failureLines()).toEqual([
      "Zorl 特权服务没有运行。接管全部流量要用到它；如果还没有安装，应用会在需要时请求管理员权限",
      "系统里找不到可用的后台助手。",
      "重新安装应用；仍然不行就重启一次系统。",
    ]);
    // The helper is missing, not waiting for approval: the note, not the guide.
    expect(await page.getByRole("dialog", { name: "需要允许后台助手" }).count()).toBe(0);
    await screenshot(page, "connect-failed");
  });

  it("in system-proxy mode with a kernel that exits: the note without a reason line, the proxy untouched", async () => {
    await button(detail(), "接管方式：Tun 模式").click();
    await page.getByRole("listbox", { name: "接管方式" }).getByRole("option", { name: /Proxy 模式/ }).click();
    await button(detail(), "接管方式：Proxy 模式").waitFor();

    await button(detail(), "连接").click();
    await detail().getByText("内核进程启动后又退出了", { exact: true }).waitFor({ timeout: 30_000 });
    expect(await failureLines()).toEqual(["内核进程启动后又退出了", "重试连接；反复出现就换个节点再试。"]);
    await button(detail(), "重新连接").waitFor();
    expect((await proxySettings()).enabled).toBe(false);
  });
});
