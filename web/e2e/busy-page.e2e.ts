// A busy page stays quick: while a delay test of many slow nodes and a refresh from a slow
// provider run, a quick call such as `profiles_list` is still answered at once, over the
// page's one socket; and quitting then ends the client without waiting for those calls.
import type { Browser, Page, WebSocket } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { Client, clearClientData } from "./harness";
import { importFirstSubscription, openPage, recordFailure, until } from "./page";
import { SubscriptionServer, configOf, makeToken, type Node } from "./subscription";

// Every node waits out the kernel's whole limit before it fails.
const slowNodes: Node[] = Array.from({ length: 40 }, (_, i) => ({ tag: `慢节点 ${String(i + 1).padStart(2, "0")}`, delay: "timeout" }));

interface Frame {
  at: number;
  message: Record<string, unknown>;
}

describe.sequential("a busy page", () => {
  let server: SubscriptionServer;
  let client: Client | undefined;
  let browser: Browser;
  let page: Page;
  const sent: Frame[] = [];
  const received: Frame[] = [];
  const sockets: string[] = [];

  const rail = () => page.getByRole("navigation", { name: "配置列表" });

  function watch(socket: WebSocket): void {
    sockets.push(socket.url());
    const record = (into: Frame[]) => (data: { payload: string | Buffer }) => {
      try {
        into.push({ at: Date.now(), message: JSON.parse(String(data.payload)) });
      } catch {
        // not a message of ours
      }
    };
    socket.on("framesent", record(sent));
    socket.on("framereceived", record(received));
  }
  const callsOf = (command: string) => sent.filter((f) => f.message.kind === "invoke" && f.message.command === command);
  const answerTo = (call: Frame) => received.find((f) => f.message.id === call.message.id);

  beforeAll(async () => {
    clearClientData();
    server = await SubscriptionServer.start(makeToken("busy"), configOf(slowNodes));
    client = await Client.start();
    ({ browser, page } = await openPage(client.pageUrl, (p) => p.on("websocket", watch)));
    await importFirstSubscription(page, server.link);
  });

  beforeEach((ctx) => ctx.onTestFailed(() => recordFailure(page, ctx.task.name)));

  afterAll(async () => {
    await browser?.close();
    if (client?.running) await client.quit().catch(() => {});
    await server?.close();
  });

  it("answers profiles_list within a second while a delay test and a refresh run", async () => {
    // The page's own silent test of the new profile measures forty slow nodes.
    await until(() => expect(callsOf("nodes_test").length).toBeGreaterThan(0), 30_000);
    const test = callsOf("nodes_test")[0];

    // A refresh from a provider that takes a minute to answer.
    server.answerDelayMs = 60_000;
    await rail().getByRole("button", { name: /^刷新 / }).click();
    await until(() => expect(callsOf("profile_refresh").length).toBe(1), 10_000);
    const refresh = callsOf("profile_refresh")[0];

    // Selecting the profile again reloads the list (the core's "profiles-changed").
    const before = callsOf("profiles_list").length;
    await rail().getByRole("button", { name: "Zorl", exact: true }).click();
    await until(() => expect(callsOf("profiles_list").length).toBeGreaterThan(before), 10_000);
    const list = callsOf("profiles_list")[before];
    await until(() => expect(answerTo(list)).toBeDefined(), 10_000);
    const answer = answerTo(list)!;

    expect(answer.message.ok).toBeInstanceOf(Array);
    expect(answer.at - list.at).toBeLessThan(1000);
    // The slow calls were still running when it was answered.
    for (const slow of [test, refresh]) {
      const done = answerTo(slow);
      expect(done === undefined || done.at > answer.at, JSON.stringify(slow.message)).toBe(true);
    }
    // All of it over one socket.
    expect(sockets).toHaveLength(1);
    expect(sockets[0]).toMatch(/^ws:\/\/127\.0\.0\.1:\d+\/api\/socket$/);
  });

  it("quits at once although those calls are still running", async () => {
    expect(answerTo(callsOf("profile_refresh")[0])).toBeUndefined();
    const began = Date.now();
    const code = await client!.quit();
    expect(code, client!.log).toBe(0);
    expect(Date.now() - began).toBeLessThan(20_000);
  });
});
