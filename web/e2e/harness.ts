// The client under test and what it runs beside: its own wine prefix, the stand-in browser
// that hands over the page's address, the stand-in kernel, and the desktop driver that does
// the Windows side of a person's work (the open dialog, the clipboard, quitting).
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
/** The test build: the stand-ins, the desktop driver and the wine runner. */
export const buildDir = path.resolve(process.env.ZORL_E2E_BUILD_DIR ?? path.join(repoRoot, "build/mingw-debug"));
export const binDir = path.join(buildDir, "bin");
/**
 * The client as a package carries it: zorl-cli with the SHA-256 of the kernel it ships (a
 * build without one refuses to connect), here the stand-in kernel's. The test build makes it
 * as zorl-cli-kernel-test.exe; it is installed as zorl-cli.exe.
 */
export const clientExe = path.join(binDir, "zorl-cli-kernel-test.exe");
/** Everything of these tests lives here: the prefix, certificates, files, screenshots. */
export const workDir = path.join(buildDir, "e2e");
export const prefixDir = path.join(workDir, "wineprefix");
/** The client as its package installs it: the programs, and the kernel in `runtime`. */
export const appDir = path.join(workDir, "app");
export const screenshotDir = path.join(workDir, "screenshots");
export const chromiumPath = process.env.ZORL_E2E_CHROMIUM ?? "/usr/bin/chromium";
const wineRun = path.join(buildDir, "wine-run.sh");

/** A Unix path as the client sees it (wine maps the root to drive Z:). */
export function windowsPath(p: string): string {
  return "Z:" + path.resolve(p).replaceAll("/", "\\");
}

export interface RunResult {
  code: number;
  stdout: string;
  stderr: string;
}

function wineEnv(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  return { ...process.env, ZORL_WINEPREFIX: prefixDir, ...extra };
}

/** Runs `file` to its end (or until `timeoutMs`, then killed): its exit code and output. */
export function runToEnd(file: string, args: string[], env: NodeJS.ProcessEnv, timeoutMs: number): Promise<RunResult> {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: timeoutMs, encoding: "utf8" }, (err, stdout, stderr) => {
      const code = err ? (typeof (err as { code?: unknown }).code === "number" ? (err as { code: number }).code : -1) : 0;
      resolve({ code, stdout, stderr });
    });
  });
}

/** Runs a Windows program of the build (or one of wine's, such as `reg`) in the prefix. */
export function wine(program: string, args: string[], timeoutMs = 60_000): Promise<RunResult> {
  return runToEnd(wineRun, [program, ...args], wineEnv(), timeoutMs);
}

export function driver(args: string[], timeoutMs = 60_000): Promise<RunResult> {
  return wine(path.join(binDir, "desktop_driver.exe"), args, timeoutMs);
}

/** Stops the prefix's wine server and everything running in it. */
export function stopWine(): Promise<void> {
  return new Promise((resolve) => {
    const env = { ...process.env, WINEPREFIX: prefixDir };
    execFile("wineserver", ["-k"], { env }, () => execFile("wineserver", ["-w"], { env }, () => resolve()));
  });
}

/**
 * Lays out the client as installed, with the stand-in kernel as its packaged sing-box: the
 * connection and the delay tests run the packaged kernel only.
 */
export function installClient(): void {
  rmSync(appDir, { recursive: true, force: true });
  mkdirSync(path.join(appDir, "runtime"), { recursive: true });
  copyFileSync(clientExe, path.join(appDir, "zorl-cli.exe"));
  copyFileSync(path.join(binDir, "zorl-cli-proxy-guard.exe"), path.join(appDir, "zorl-cli-proxy-guard.exe"));
  copyFileSync(path.join(binDir, "fake_kernel.exe"), path.join(appDir, "runtime", "sing-box.exe"));
}

/** The user folders of the prefix (one per account wine made). */
function userFolders(): string[] {
  const users = path.join(prefixDir, "drive_c", "users");
  if (!existsSync(users)) return [];
  return readdirSync(users)
    .filter((u) => u !== "Public")
    .map((u) => path.join(users, u));
}

/** Removes what an earlier run of the client left in the prefix: its data and lock folders. */
export function clearClientData(): void {
  for (const home of userFolders()) {
    rmSync(path.join(home, "AppData", "Roaming", "com.zorl.cli"), { recursive: true, force: true });
    rmSync(path.join(home, "AppData", "Local", "com.zorl.cli"), { recursive: true, force: true });
    rmSync(path.join(home, ".zorl-cli"), { recursive: true, force: true });
  }
}

export const internetSettingsKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

/** The prefix's proxy settings as `reg query` shows them. */
export async function proxySettings(): Promise<{ enabled: boolean; server: string | null }> {
  const out = await wine("reg", ["query", internetSettingsKey]);
  const value = (name: string) => out.stdout.match(new RegExp(`^\\s*${name}\\s+REG_\\w+\\s+(.*?)\\s*$`, "m"))?.[1] ?? null;
  const enable = value("ProxyEnable");
  return { enabled: enable !== null && Number(enable) !== 0, server: value("ProxyServer") };
}

export async function setProxyEnabled(enabled: boolean): Promise<void> {
  const out = await wine("reg", ["add", internetSettingsKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", enabled ? "1" : "0", "/f"]);
  if (out.code !== 0) throw new Error(`reg add failed: ${out.stderr}`);
}

async function waitFor<T>(what: string, timeoutMs: number, probe: () => T | null | undefined): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value != null) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/**
 * The exit code that `exited` gives within `timeoutMs`; otherwise `child` is killed and the
 * result is "timeout".
 */
export async function exitWithin(child: ChildProcess, exited: Promise<number>, timeoutMs: number): Promise<number | "timeout"> {
  let timer: NodeJS.Timeout | undefined;
  const timeout = new Promise<"timeout">((r) => (timer = setTimeout(() => r("timeout"), timeoutMs)));
  const code = await Promise.race([exited, timeout]);
  clearTimeout(timer);
  if (code === "timeout") child.kill("SIGKILL");
  return code;
}

/** One running zorl-cli.exe. */
export class Client {
  private readonly exited: Promise<number>;

  private constructor(
    private readonly child: ChildProcess,
    private readonly output: { text: string },
    readonly pageUrl: string,
  ) {
    this.exited = new Promise((resolve) => {
      if (child.exitCode !== null) resolve(child.exitCode);
      else child.once("exit", (code) => resolve(code ?? -1));
    });
  }

  /**
   * Starts the installed client with the stand-in browser and waits until it has opened its
   * window; `env` adds to the client's environment (for example a kernel script).
   */
  static async start(env: Record<string, string> = {}): Promise<Client> {
    mkdirSync(workDir, { recursive: true });
    const browserLog = path.join(workDir, "browser.log");
    rmSync(browserLog, { force: true });
    const child = spawn(wineRun, [path.join(appDir, "zorl-cli.exe")], {
      env: wineEnv({
        ZORL_CLI_BROWSER: windowsPath(path.join(binDir, "fake_browser.exe")),
        ZORL_TEST_BROWSER_LOG: windowsPath(browserLog),
        ...env,
      }),
      stdio: ["ignore", "pipe", "pipe"],
    });
    const output = { text: "" };
    child.stdout?.on("data", (d) => (output.text += String(d)));
    child.stderr?.on("data", (d) => (output.text += String(d)));
    const line = await waitFor("the client to open its window", 90_000, () => {
      if (child.exitCode !== null) throw new Error(`zorl-cli.exe ended before it opened its window:\n${output.text}`);
      return existsSync(browserLog) ? readFileSync(browserLog, "utf8").split("\n")[0] || null : null;
    });
    const url = line.match(/\[--app=([^\]]+)\]/)?.[1];
    if (!url) throw new Error(`the browser was started without a page: ${line}`);
    return new Client(child, output, url);
  }

  /** What the client wrote (wine-run.sh hands it over once the program has ended). */
  get log(): string {
    return this.output.text;
  }

  get running(): boolean {
    return this.child.exitCode === null;
  }

  /** Quits the way the system asks a program to, and waits for the exit code. */
  async quit(): Promise<number> {
    if (!this.running) return this.exited;
    const asked = await driver(["quit-client"]);
    if (asked.code !== 0) throw new Error(`could not ask the client to quit (${asked.code}): ${asked.stderr}`);
    const code = await exitWithin(this.child, this.exited, 30_000);
    if (code === "timeout") throw new Error(`the client did not quit within 30 s:\n${this.output.text}`);
    return code;
  }
}
