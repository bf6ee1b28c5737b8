// The provider's side: a local HTTPS server that hands out a subscription's configuration to
// the link's token, under a certificate for "localhost" that the client's prefix trusts.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { buildDir, workDir } from "./harness";

export const tlsDir = path.join(workDir, "tls");
export const certFile = path.join(tlsDir, "localhost.pem");
const keyFile = path.join(tlsDir, "localhost.key");

/** Makes the self-signed "localhost" certificate once. */
export function ensureCertificate(): void {
  if (existsSync(certFile) && existsSync(keyFile)) return;
  mkdirSync(tlsDir, { recursive: true });
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
    "-keyout", keyFile, "-out", certFile,
    "-subj", "/CN=localhost/O=zorl-cli page tests",
    "-addext", "subjectAltName=DNS:localhost",
    "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,digitalSignature,keyCertSign",
    "-addext", "extendedKeyUsage=serverAuth",
  ], { stdio: "ignore" });
}

/** The build's token prefix (two letters and "_"), as the client checks it. */
function tokenPrefix(): string {
  const cache = readFileSync(path.join(buildDir, "CMakeCache.txt"), "utf8");
  return cache.match(/^ZORL_TOKEN_PREFIX:\w+=(.*)$/m)?.[1] ?? "zl_";
}

/** A token of the shape the client accepts: the prefix and 43 URL-safe characters. */
export function makeToken(seed: string): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  let body = "";
  for (let i = 0; body.length < 43; i++) body += alphabet[(seed.charCodeAt(i % seed.length) * 7 + i * 13) % alphabet.length];
  return tokenPrefix() + body;
}

export interface Node {
  tag: string;
  /** What the stand-in kernel answers for a delay test of this node. */
  delay: number | "error" | "timeout";
}

/** A provider's sing-box configuration: one selector over the nodes, and a direct way out. */
export function configOf(nodes: Node[]): object {
  const kinds = ["shadowsocks", "vmess", "trojan", "hysteria2"];
  return {
    log: { level: "info", timestamp: true },
    dns: {
      servers: [
        { tag: "remote", address: "tls://8.8.8.8", detour: "节点选择" },
        { tag: "local", address: "223.5.5.5", detour: "direct" },
      ],
      final: "remote",
    },
    inbounds: [{ type: "mixed", tag: "mixed-in", listen: "127.0.0.1", listen_port: 7890 }],
    outbounds: [
      { type: "selector", tag: "节点选择", outbounds: nodes.map((n) => n.tag), default: nodes[0]?.tag },
      ...nodes.map((n, i) => ({
        type: kinds[i % kinds.length],
        tag: n.tag,
        server: `node${i + 1}.example.net`,
        server_port: 443,
        ...(kinds[i % kinds.length] === "shadowsocks"
          ? { method: "2022-blake3-aes-128-gcm", password: "c2VjcmV0" }
          : kinds[i % kinds.length] === "vmess"
            ? { uuid: "b831381d-6324-4d53-ad4f-8cda48b30811" }
            : { password: "pw" }),
        fake_delay: n.delay,
      })),
      { type: "direct", tag: "direct" },
    ],
    route: { rules: [{ ip_is_private: true, outbound: "direct" }], final: "节点选择" },
  };
}

export class SubscriptionServer {
  /** The configuration handed out from now on. */
  config: object = {};
  /** Downloads answered so far. */
  downloads = 0;
  /** How long each download waits before it is answered (a slow provider). */
  answerDelayMs = 0;

  private constructor(
    private readonly server: Server,
    /** The token the provider accepts; a new one stands for a token the user had rotated. */
    public token: string,
  ) {}

  /** Listens on 127.0.0.1 at `port`, a free one by default. */
  static async start(token: string, config: object, port = 0): Promise<SubscriptionServer> {
    ensureCertificate();
    let self: SubscriptionServer | null = null;
    const server = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
      if (req.url !== "/v1/mobile/profile" || req.method !== "GET") {
        res.writeHead(404).end();
        return;
      }
      if (req.headers.authorization !== "Basic " + Buffer.from(`zorl:${self!.token}`).toString("base64")) {
        res.writeHead(401).end();
        return;
      }
      const body = JSON.stringify(self!.config);
      const answer = () => {
        if (res.destroyed) return;
        self!.downloads += 1;
        res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(body) }).end(body);
      };
      if (self!.answerDelayMs > 0) setTimeout(answer, self!.answerDelayMs).unref();
      else answer();
    });
    await new Promise<void>((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, "127.0.0.1", () => {
        server.off("error", reject);
        resolve();
      });
    });
    self = new SubscriptionServer(server, token);
    self.config = config;
    return self;
  }

  get port(): number {
    return (this.server.address() as AddressInfo).port;
  }

  /** The link as the provider's main client hands it out. */
  get link(): string {
    return `https://zorl:${this.token}@localhost:${this.port}/v1/mobile/profile`;
  }

  close(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
