import { defineConfig } from "vitest/config";

// The end-to-end tests: the page in headless Chromium against the real client under wine.
// One client and one wine prefix at a time, so the files run one after another.
export default defineConfig({
  test: {
    root: new URL(".", import.meta.url).pathname,
    include: ["**/*.e2e.ts"],
    environment: "node",
    globalSetup: ["./global-setup.ts"],
    fileParallelism: false,
    pool: "forks",
    poolOptions: { forks: { singleFork: true } },
    testTimeout: 120_000,
    hookTimeout: 180_000,
  },
});
