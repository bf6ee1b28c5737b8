// The example subscription that scripts/run serves to a user without a provider: the page's
// end-to-end subscription server (HTTPS on 127.0.0.1 under the "localhost" certificate of the
// end-to-end tests) with a few nodes whose delay the stand-in kernel answers.
//
// Run by scripts/run through web/node_modules/.bin/vite-node. It prints these lines, then serves
// until it gets SIGTERM:
//   note <why the link differs from an earlier run's> (only then)
//   certificate <path of the PEM file to trust>
//   link <the subscription link>
import { SubscriptionServer, certFile, configOf, makeToken } from "../web/e2e/subscription";

const token = makeToken("example");
const config = configOf([
  { tag: "香港 01", delay: 42 },
  { tag: "日本 02", delay: 87 },
  { tag: "新加坡 03", delay: 120 },
  { tag: "美国 04", delay: "error" },
]);
// The same port in every run keeps the link of an example imported in an earlier run working
// (its refresh included); when another program has it, a free one serves this run.
const examplePort = 27443;
let server: SubscriptionServer;
try {
  server = await SubscriptionServer.start(token, config, examplePort);
} catch (err) {
  if ((err as NodeJS.ErrnoException).code !== "EADDRINUSE") throw err;
  server = await SubscriptionServer.start(token, config);
  process.stdout.write(`note port ${examplePort} is taken: this run's link has another port\n`);
}
process.stdout.write(`certificate ${certFile}\nlink ${server.link}\n`);

// A Ctrl+C in the terminal reaches every process of the run: the run stops this one itself,
// with SIGTERM, once the client has ended.
process.on("SIGINT", () => {});
process.once("SIGTERM", () => {
  void server.close().then(() => process.exit(0));
});
