// The example subscription that scripts/run serves to a user without a provider: the page's
// end-to-end subscription server (HTTPS on 127.0.0.1 under the "localhost" certificate of the
// end-to-end tests) with a few nodes whose delay the stand-in kernel answers.
//
// Run by scripts/run through web/node_modules/.bin/vite-node. It prints two lines, then serves
// until it gets SIGTERM:
//   certificate <path of the PEM file to trust>
//   link <the subscription link>
import { SubscriptionServer, certFile, configOf, makeToken } from "../web/e2e/subscription";

const server = await SubscriptionServer.start(
  makeToken("example"),
  configOf([
    { tag: "香港 01", delay: 42 },
    { tag: "日本 02", delay: 87 },
    { tag: "新加坡 03", delay: 120 },
    { tag: "美国 04", delay: "error" },
  ]),
);
process.stdout.write(`certificate ${certFile}\nlink ${server.link}\n`);

// A Ctrl+C in the terminal reaches every process of the run: the run stops this one itself,
// with SIGTERM, once the client has ended.
process.on("SIGINT", () => {});
process.once("SIGTERM", () => {
  void server.close().then(() => process.exit(0));
});
