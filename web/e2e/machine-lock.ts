// The lock that every build tree's test run on this machine takes before a kernel of its own
// listens on the client's ports (17890 to 17899): the C++ tests take it through LockFileEx
// (which wine keeps as the host's fcntl lock), this run through port-lock.py, which takes
// the same byte range of the same host file.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const clientPortsLockFile = "/tmp/zorl-test-ports/client-ports.lock";
const helper = path.join(path.dirname(fileURLToPath(import.meta.url)), "port-lock.py");

const span = (ms: number) => (ms >= 60_000 ? `${Math.round(ms / 60_000)} min` : `${Math.round(ms / 1000)} s`);

/**
 * Takes the lock, waiting up to `waitMs` for another run to let it go; resolves with the
 * function that gives it back. The lock is held by a child process that ends with this
 * one's end, so it goes with the run however the run ends.
 */
export function holdMachineLock(file: string, waitMs: number): Promise<() => Promise<void>> {
  const child = spawn("python3", [helper, file, String(waitMs / 1000)], { stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise<number | null>((resolve) => child.once("close", (code) => resolve(code)));
  const release = async () => {
    child.stdin?.end();
    await ended;
  };
  return new Promise((resolve, reject) => {
    let said = "";
    let toldWaiting = false;
    child.stdout?.on("data", (data) => {
      said += String(data);
      if (said.includes("held\n")) return resolve(release);
      if (!toldWaiting && said.includes("waiting\n")) {
        toldWaiting = true;
        console.log(`e2e: waiting up to ${span(waitMs)} for ${file}: another test run on this machine uses the client's ports`);
      }
    });
    child.once("error", (err) => reject(new Error(`cannot start python3 for the lock of the client's ports: ${err.message}`)));
    void ended.then((code) =>
      reject(
        new Error(
          code === 3
            ? `another test run on this machine held ${file} for ${span(waitMs)}; its kernels use the client's ports (17890 to 17899), which this run needs too. Run the end-to-end tests again when it has ended.`
            : `the lock helper for ${file} ended with ${code} before it held the lock`,
        ),
      ),
    );
  });
}
