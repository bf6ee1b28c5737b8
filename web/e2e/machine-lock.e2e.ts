// The lock of the client's ports: this run holds it from its start to its end, so that no
// other build tree's tests start a kernel on those ports meanwhile; a run that waits for it
// waits a bounded time and says why; and the lock goes with its holder however that ends.
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
import { clientPortsLockFile, holdMachineLock } from "./machine-lock";

/** Whether another program could take the byte-range lock now (taken and let go at once). */
function free(file: string): Promise<boolean> {
  const script = "import fcntl,os,sys\nfd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT)\nfcntl.lockf(fd,fcntl.LOCK_EX|fcntl.LOCK_NB,1,0)";
  return new Promise((resolve) => execFile("python3", ["-c", script, file], (err) => resolve(err === null)));
}

describe("the lock of the client's ports", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "zorl-lock-"));
  const file = path.join(dir, "sub", "test.lock");
  const helper = path.join(path.dirname(fileURLToPath(import.meta.url)), "port-lock.py");
  const dyingRun = [
    `import { spawn } from "node:child_process";`,
    `spawn("python3", ${JSON.stringify([helper, file, "5"])}, { stdio: ["pipe", "inherit", "inherit"] });`,
    `setInterval(() => {}, 1000);`,
  ].join("\n");
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it("is held by this run", async () => {
    expect(await free(clientPortsLockFile)).toBe(false);
  });

  it("waits a bounded time for another holder, saying why, and goes with its holder however that ends", async () => {
    const release = await holdMachineLock(file, 1000);
    expect(await free(file)).toBe(false);
    await expect(holdMachineLock(file, 1000)).rejects.toThrow(`another test run on this machine held ${file} for 1 s`);

    // A waiter gets it as soon as the holder lets it go.
    const waiting = holdMachineLock(file, 30_000);
    await new Promise((r) => setTimeout(r, 500));
    await release();
    const releaseWaiter = await waiting;
    await releaseWaiter();
    expect(await free(file)).toBe(true);

    // A run that dies (killed, no teardown) takes its lock along: here a process that holds
    // the helper's standard input as a run does, killed outright.
    const run = spawn(process.execPath, ["--input-type=module", "-e", dyingRun], { stdio: ["ignore", "pipe", "inherit"] });
    await new Promise<void>((resolve) => run.stdout!.on("data", (d) => String(d).includes("held") && resolve()));
    expect(await free(file)).toBe(false);
    run.kill("SIGKILL");
    await new Promise((r) => run.once("exit", r));
    const deadline = Date.now() + 10_000;
    while (!(await free(file)) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    expect(await free(file)).toBe(true);
  });
});
