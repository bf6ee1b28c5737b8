// The page while the client is away: a socket that goes down while the page sits idle is
// said at once, and the last state no longer shows as live; once the socket is back the page
// shows what the client holds now, also what another page changed meanwhile. A client that
// refuses the page, or one that was quit and started anew (a new address and session), is
// told to be opened again from the tray.
import type { Browser, BrowserContext, Page, WebSocketRoute } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { Client, clearClientData, proxySettings } from "./harness";
import { button, importFirstSubscription, openPage, recordFailure, screenshot, until } from "./page";
import { SubscriptionServer, configOf, makeToken } from "./subscription";

const downText = "与客户端的连接已断开，正在重新连接…";
const goneText = "与客户端的连接已断开，请从托盘图标重新打开窗口";

describe.sequential("the page while the client is away", () => {
  let server: SubscriptionServer;
  let client: Client;
  let browser: Browser;
  let page: Page;

  // The page's socket runs through this route, so that a test can cut it while the client
  // stays up: while `cut`, every socket the page makes closes before it opens.
  let cut = false;
  const routes: WebSocketRoute[] = [];
  function route(ws: WebSocketRoute): void {
    if (cut) {
      void ws.close({ code: 1011 });
      return;
    }
    ws.connectToServer();
    routes.push(ws);
  }
  async function cutSocket(): Promise<void> {
    cut = true;
    await Promise.all(routes.splice(0).map((ws) => ws.close({ code: 1011 })));
  }

  const detail = () => page.getByRole("region", { name: "配置详情" });
  const linkLine = () => page.getByRole("main").locator(".link-note");
  const shows = (text: string, timeoutMs = 20_000) =>
    page.getByRole("main").getByText(text, { exact: true }).waitFor({ timeout: timeoutMs });

  beforeAll(async () => {
    clearClientData();
    server = await SubscriptionServer.start(makeToken("away"), configOf([{ tag: "香港 01", delay: 40 }]));
    client = await Client.start();
    ({ browser, page } = await openPage(client.pageUrl, (p) => p.routeWebSocket(/\/api\/socket$/, route)));
    await importFirstSubscription(page, server.link);
  });

  beforeEach((ctx) => ctx.onTestFailed(() => recordFailure(page, ctx.task.name)));

  afterAll(async () => {
    await browser?.close();
    if (client?.running) {
      const code = await client.quit();
      expect(code, client.log).toBe(0);
    }
    await server?.close();
  });

  it("a socket lost while connected: said at once, no running time, nothing to press; back, the state another page left", async () => {
    await button(detail(), "接管方式：Tun 模式").click();
    await page.getByRole("listbox", { name: "接管方式" }).getByRole("option", { name: /Proxy 模式/ }).click();
    await button(detail(), "接管方式：Proxy 模式").waitFor();
    await button(detail(), "连接").click();
    await shows("已连接", 30_000);
    const time = detail().locator(".connection-card__time");
    await time.waitFor();

    await cutSocket();
    await shows(downText, 10_000);
    await shows("最后已知状态");
    expect(await time.count()).toBe(0);
    expect(await button(detail(), "断开 VPN").isDisabled()).toBe(true);
    expect(await button(detail(), "接管方式：Proxy 模式").isDisabled()).toBe(true);
    await screenshot(page, "socket-down");

    // Meanwhile another page of the same client disconnects.
    const other: BrowserContext = await browser.newContext({ locale: "zh-CN" });
    const otherPage = await other.newPage();
    await otherPage.goto(client.pageUrl);
    await button(otherPage.getByRole("region", { name: "配置详情" }), "断开 VPN").click({ timeout: 30_000 });
    await otherPage.getByRole("region", { name: "配置详情" }).getByText("未连接", { exact: true }).waitFor({ timeout: 30_000 });
    await other.close();
    expect((await proxySettings()).enabled).toBe(false);
    // Still the last state known, not a live one.
    await shows("最后已知状态");

    cut = false;
    await until(async () => expect(await linkLine().count()).toBe(0), 20_000);
    await shows("未连接");
    expect(await button(detail(), "连接").isEnabled()).toBe(true);
    expect(await page.getByRole("main").getByRole("alert").count()).toBe(0);
  });

  it("a client that no longer knows the page refuses it: open the window again from the tray", async () => {
    const context = page.context();
    const cookies = await context.cookies();
    await context.clearCookies();
    await cutSocket();
    cut = false;
    // The next socket reaches the client without the page's session.
    await shows(goneText, 15_000);
    await until(async () => expect(await linkLine().textContent()).toBe(goneText));
    await screenshot(page, "client-gone");

    // With its session back (as it never is for a client started anew) the page is live again.
    await context.addCookies(cookies);
    await until(async () => expect(await linkLine().count()).toBe(0), 20_000);
    await shows("未连接");
  });

  it("a client quit and started anew: the old page says so, and the new one shows the profile", async () => {
    expect(await client.quit(), client.log).toBe(0);
    await shows(downText, 10_000);
    client = await Client.start();
    // The old address is closed for good; after half a minute of tries the page says what to do.
    await shows(goneText, 60_000);
    expect(await button(detail(), "连接").isDisabled()).toBe(true);

    const fresh = await browser.newContext({ locale: "zh-CN" });
    const freshPage = await fresh.newPage();
    await freshPage.goto(client.pageUrl);
    await freshPage.getByRole("navigation", { name: "配置列表" }).getByRole("button", { name: "Zorl", exact: true }).waitFor({ timeout: 30_000 });
    expect(await freshPage.locator(".link-note").count()).toBe(0);
    await fresh.close();
  });
});
