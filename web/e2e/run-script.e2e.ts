// scripts/run as a new user meets it, in a terminal of its own and ended with Ctrl+C there:
// without a display, a first run in a fresh run folder prints the example subscription's link
// and the page's address, the link imports through the page, and its nodes answer the delay
// test and connect through the stand-in kernel; wine's own open dialog reads in Chinese, and
// the client's lines read in UTF-8 through the terminal. On a display, the client runs there, with a window manager only while none runs,
// and the page opens in Chromium at the client's window size with translation off.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { connect } from "node:net";
import path from "node:path";
import type { Browser, Locator, Page } from "playwright-core";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { binDir, exitWithin, repoRoot, runToEnd, type RunResult, workDir } from "./harness";
import { button, importFirstSubscription, openPage, recordFailure, until } from "./page";

/** The run's own folder (its prefix, the copies of the programs, Chromium's profile). */
const runDir = path.join(workDir, "run");

/** One scripts/run on the terminal that script(1) gives it. */
class Run {
  private text = "";
  private readonly exited: Promise<number>;

  private constructor(private readonly child: ChildProcess) {
    child.stdout!.on("data", (d) => (this.text += String(d)));
    child.stderr!.on("data", (d) => (this.text += String(d)));
    this.exited = new Promise((resolve) => child.once("exit", (code) => resolve(code ?? -1)));
  }

  static start(display: string | undefined): Run {
    // The terminal is a UTF-8 one, whatever locale the tests were started in.
    const env: NodeJS.ProcessEnv = { ...process.env, ZORL_RUN_DIR: runDir, TERM: process.env.TERM ?? "xterm", LC_ALL: "C.UTF-8" };
    delete env.DISPLAY;
    if (display) env.DISPLAY = display;
    // script(1) hands its command to $SHELL -c; a shell that stayed there as the run's parent
    // would take the terminal's Ctrl+C as well and end with it, as no terminal's own shell
    // does, so it execs the run.
    const command = `exec '${path.join(repoRoot, "scripts/run").replaceAll("'", "'\\''")}'`;
    const child = spawn("script", ["-qfec", command, "/dev/null"], { env, stdio: ["pipe", "pipe", "pipe"] });
    return new Run(child);
  }

  /** What the terminal shows, line by line, without the console's cursor codes. */
  lines(): string[] {
    return this.text
      .replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "")
      .split(/\r?\n/)
      .map((l) => l.replace(/\r/g, ""));
  }

  get output(): string {
    return this.lines().join("\n");
  }

  /** Waits for a line that matches. */
  async line(pattern: RegExp, timeoutMs: number): Promise<RegExpMatchArray> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      for (const l of this.lines()) {
        const m = l.match(pattern);
        if (m) return m;
      }
      if (this.child.exitCode !== null) throw new Error(`scripts/run ended before a line matched ${pattern}:\n${this.output}`);
      if (Date.now() > deadline) throw new Error(`no line matched ${pattern}:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  /** Ctrl+C on the terminal; the run's exit status. */
  async interrupt(): Promise<number> {
    if (this.child.exitCode === null) this.child.stdin!.write("\x03");
    const code = await exitWithin(this.child, this.exited, 90_000);
    if (code === "timeout") throw new Error(`scripts/run did not end within 90 s of Ctrl+C:\n${this.output}`);
    this.child.stdin!.end();
    return code;
  }
}

/**
 * The desktop driver in the run's own prefix, beside the client that the run started: plain
 * wine, not the tests' runner, whose idle watch would end the run's wine server.
 */
function driveRun(args: string[], timeoutMs = 60_000): Promise<RunResult> {
  const env = { ...process.env, WINEPREFIX: path.join(runDir, "wineprefix"), WINEDEBUG: "-all" };
  return runToEnd("wine", [path.join(binDir, "desktop_driver.exe"), ...args], env, timeoutMs);
}

/** A virtual display of the test's own, on which no window manager runs. */
async function startDisplay(): Promise<{ display: string; server: ChildProcess }> {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const number = await new Promise<string>((resolve, reject) => {
    let text = "";
    server.stdio[3]!.on("data", (d) => {
      text += String(d);
      if (text.includes("\n")) resolve(text.trim());
    });
    server.once("exit", (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display: `:${number}`, server };
}

function xprop(display: string, args: string[]): Promise<string> {
  return new Promise((resolve) => {
    execFile("xprop", ["-display", display, ...args], { encoding: "utf8" }, (_err, stdout) => resolve(stdout));
  });
}

/** An EWMH window manager names its check window in the root window, and the window itself. */
async function windowManagerRuns(display: string): Promise<boolean> {
  const id = (await xprop(display, ["-root", "_NET_SUPPORTING_WM_CHECK"])).match(/window id # (0x[0-9a-f]+)/i)?.[1];
  if (!id) return false;
  return (await xprop(display, ["-id", id, "_NET_SUPPORTING_WM_CHECK"])).includes(`window id # ${id}`);
}

/** The processes whose command line has an argument that `match` accepts, with their environment. */
function processes(match: (arg: string) => boolean): { args: string[]; env: string[] }[] {
  const found: { args: string[]; env: string[] }[] = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      if (args.some(match)) found.push({ args, env: readFileSync(`/proc/${pid}/environ`, "utf8").split("\0") });
    } catch {
      // It ended meanwhile.
    }
  }
  return found;
}

/** Whether nothing listens on the port any more. */
function refused(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(false);
    });
    socket.once("error", () => resolve(true));
  });
}

describe.sequential("scripts/run for a new user", () => {
  let run: Run | undefined;
  let browser: Browser | undefined;
  let page: Page | undefined;
  let x: { display: string; server: ChildProcess } | undefined;
  let wm: ChildProcess | undefined;

  beforeEach((ctx) => ctx.onTestFailed(() => recordFailure(page, ctx.task.name)));

  afterEach(async () => {
    await browser?.close();
    browser = page = undefined;
    await run?.interrupt().catch((err) => console.error(String(err)));
    run = undefined;
    wm?.kill();
    wm = undefined;
    x?.server.kill();
    x = undefined;
  });

  it("without a display: the first run prints the example link and the page; the link imports, its nodes answer and connect; Ctrl+C ends it, its lines readable in the terminal", async () => {
    rmSync(runDir, { recursive: true, force: true });
    run = Run.start(undefined);
    const link = (await run.line(/^run: example subscription \(.*\): (https:\/\/\S+)$/, 300_000))[1];
    const pageUrl = (await run.line(/^run: the page is at (http:\/\/127\.0\.0\.1:\d+\/\S*)$/, 120_000))[1];

    ({ browser, page } = await openPage(pageUrl));
    // The open dialog is wine's own, in the language of the locale that the run gives wine:
    // as on a Chinese Windows.
    await button(page.getByRole("main"), "导入订阅").click({ timeout: 30_000 });
    const importDialog = page.getByRole("dialog", { name: "导入配置" });
    const read = driveRun(["read-dialog", "30000"]);
    await button(importDialog, "从文件导入…").click();
    const shown = await read;
    expect(shown.code, shown.stderr).toBe(0);
    const texts = shown.stdout.split(/\r?\n/).filter(Boolean);
    expect(texts[0], shown.stdout).toBe("打开");
    expect(texts, shown.stdout).toEqual(expect.arrayContaining(["文件名(&N):", "文件类型(&T):", "打开(&O)", "取消"]));
    await button(importDialog, "取消").click({ timeout: 30_000 });
    await importDialog.waitFor({ state: "detached" });
    await importFirstSubscription(page, link);
    const detail = page.getByRole("region", { name: "配置详情" });
    const nodeCard = detail.getByRole("region", { name: "节点" });
    const readings = async (): Promise<Record<string, string>> => {
      const out: Record<string, string> = {};
      for (const b of await nodeCard.getByRole("button").all()) {
        const m = ((await b.textContent()) ?? "").match(/^(\S+ \d\d)\s*(.*)$/);
        if (m) out[m[1]] = m[2].trim();
      }
      return out;
    };
    // The client measures a new profile's nodes by itself, through the stand-in kernel.
    await until(async () => expect(await readings()).toEqual({ "香港 01": "42 ms", "日本 02": "87 ms", "新加坡 03": "120 ms", "美国 04": "测不通" }), 60_000);

    const shows = (scope: Locator, text: string) => scope.getByText(text, { exact: true }).first().waitFor({ timeout: 30_000 });
    await button(detail, "接管方式：Tun 模式").click();
    await page.getByRole("listbox", { name: "接管方式" }).getByRole("option", { name: /Proxy 模式/ }).click();
    await button(detail, "接管方式：Proxy 模式").waitFor();
    await button(detail, "连接").click();
    await shows(detail, "已连接");
    await browser.close();
    browser = page = undefined;

    expect(await run.interrupt(), run.output).toBe(0);
    const lines = run.lines();
    expect(lines, run.output).toContain("zorl-cli: 收到退出请求，先拆隧道");
    expect(lines, run.output).toContain("run: zorl-cli.exe ended with status 0");
    run = undefined;
    // The example subscription ended with the run.
    await expect(refused(Number(new URL(link).port))).resolves.toBe(true);
  }, 600_000);

  it("on a display: the client runs there, a window manager is started only while none runs, and Chromium opens the page at the client's window size with translation off", async () => {
    x = await startDisplay();
    expect(await windowManagerRuns(x.display)).toBe(false);
    // Chromium's profile as a new user's run makes it.
    rmSync(path.join(runDir, "chromium"), { recursive: true, force: true });
    run = Run.start(x.display);
    await run.line(/^run: page opened in Chromium$/, 300_000);
    expect(run.lines()).toContain(`run: no window manager runs on ${x.display}: starting matchbox-window-manager there`);
    expect(await windowManagerRuns(x.display)).toBe(true);

    const clients = processes((a) => a.endsWith(path.join(runDir, "zorl-cli.exe")));
    expect(clients.length, run.output).toBeGreaterThan(0);
    for (const client of clients) expect(client.env).toContain(`DISPLAY=${x.display}`);

    const asked = readFileSync(path.join(runDir, "pages.log"), "utf8").match(/\[--window-size=(\d+,\d+)\]/)?.[1];
    expect(asked).toBeTruthy();
    const chromium = processes((a) => a === `--user-data-dir=${path.join(runDir, "chromium")}`).find((p) => p.args.some((a) => a.startsWith("--app=")));
    expect(chromium?.args, run.output).toContain(`--window-size=${asked}`);
    const prefs = JSON.parse(readFileSync(path.join(runDir, "chromium", "Default", "Preferences"), "utf8"));
    expect(prefs.translate?.enabled).toBe(false);

    expect(await run.interrupt(), run.output).toBe(0);
    run = undefined;
    expect(await windowManagerRuns(x.display)).toBe(false);

    // A display whose window manager runs keeps it, and gets no second one.
    wm = spawn("matchbox-window-manager", ["-use_titlebar", "no"], { env: { ...process.env, DISPLAY: x.display }, stdio: "ignore" });
    await until(async () => expect(await windowManagerRuns(x!.display)).toBe(true));
    run = Run.start(x.display);
    await run.line(/^run: page opened in Chromium$/, 300_000);
    expect(await run.interrupt(), run.output).toBe(0);
    expect(run.output).not.toContain("starting matchbox-window-manager");
    run = undefined;
    expect(wm.exitCode).toBeNull();
    expect(await windowManagerRuns(x.display)).toBe(true);
  }, 600_000);
});
