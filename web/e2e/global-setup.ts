// Once for all end-to-end files: the build and the tools are there, the client's prefix is
// ready (created by the wine runner on first use) and trusts the subscription server's
// certificate, and nothing of an earlier run is left in it. The clients connect on the
// product's own ports, so the run holds the lock of those ports that the test runs of every
// build tree on this machine share. At the end the prefix's wine server goes, before the
// virtual display it was started on, and the lock goes last.
import { existsSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import {
  binDir,
  chromiumPath,
  clearClientData,
  clientExe,
  driver,
  installClient,
  screenshotDir,
  setProxyEnabled,
  stopWine,
  windowsPath,
} from "./harness";
import { clientPortsLockFile, holdMachineLock } from "./machine-lock";
import { certFile, ensureCertificate } from "./subscription";

/**
 * How long the run waits for another tree's tests to let the ports go: longer than a whole
 * end-to-end run of another tree takes, and it ends with a message of its own.
 */
const portsLockWaitMs = 5 * 60_000;

export default async function setup(): Promise<() => Promise<void>> {
  const programs = [clientExe, ...["zorl-cli-proxy-guard.exe", "fake_kernel.exe", "fake_browser.exe", "desktop_driver.exe"].map((exe) => path.join(binDir, exe))];
  for (const exe of programs) {
    if (!existsSync(exe)) throw new Error(`${exe} is missing: build the test programs and fixtures first (scripts/test does)`);
  }
  if (!existsSync(chromiumPath)) throw new Error(`${chromiumPath} is missing: run scripts/setup (Debian's chromium package)`);
  if (!process.env.DISPLAY) throw new Error("no DISPLAY: the client's windows need one (run through xvfb-run, as `npm run e2e` does)");

  const releasePorts = await holdMachineLock(clientPortsLockFile, portsLockWaitMs);
  try {
    // A server of an earlier run may still be up, bound to a display that is gone.
    await stopWine();
    clearClientData();
    installClient();
    rmSync(screenshotDir, { recursive: true, force: true });
    mkdirSync(screenshotDir, { recursive: true });
    ensureCertificate();
    const trusted = await driver(["trust-root", windowsPath(certFile)], 180_000);
    if (trusted.code !== 0) throw new Error(`trusting the test certificate failed: ${trusted.stderr}`);
    await setProxyEnabled(false);
  } catch (err) {
    await releasePorts();
    throw err;
  }

  return async () => {
    try {
      await stopWine();
    } finally {
      await releasePorts();
    }
  };
}
