import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import {
  applyAppUpdateEvent,
  emptySnapshot,
  normalizeSnapshot,
  parseAppUpdateEvent,
  subscribeAppUpdate,
  type AppUpdateEvent,
  type AppUpdateSnapshot,
} from ".";

const snap = (over: Partial<AppUpdateSnapshot>): AppUpdateSnapshot => ({ ...emptySnapshot(), ...over });

describe("normalizeSnapshot", () => {
  it.each([
    ["not an object", "checking", emptySnapshot()],
    ["null", null, emptySnapshot()],
    [
      "a complete downloading snapshot",
      { status: "downloading", currentVersion: "1.0.7", version: "1.0.8", notes: "修复", size: 1024, percent: 42.6, error: null },
      snap({ status: "downloading", currentVersion: "1.0.7", version: "1.0.8", notes: "修复", size: 1024, percent: 43 }),
    ],
    [
      "an unknown status and ill-typed fields",
      { status: "paused", currentVersion: 7, version: 1, notes: {}, size: 0, percent: "50", error: 5 },
      emptySnapshot(),
    ],
    ["a percent above 100 and a negative size", { status: "ready", percent: 180, size: -3 }, snap({ status: "ready", percent: 100 })],
    ["a negative percent and an infinite size", { status: "downloading", percent: -2, size: Infinity }, snap({ status: "downloading", percent: 0 })],
    ["a failed check", { status: "error", currentVersion: "1.0.7", error: "网络不通" }, snap({ status: "error", currentVersion: "1.0.7", error: "网络不通" })],
  ])("%s", (_, input, expected) => {
    expect(normalizeSnapshot(input)).toEqual(expected);
  });
});

describe("update events", () => {
  it.each([
    ["progress with a percent", "app-update-progress", { percent: 12.4 }, { kind: "progress", percent: 12 }],
    ["progress without a size", "app-update-progress", { percent: null }, { kind: "progress", percent: null }],
    ["ready", "app-update-ready", { version: "1.0.8", notes: null, size: 2048 }, { kind: "ready", version: "1.0.8", notes: null, size: 2048 }],
    ["ready with a bad size", "app-update-ready", { version: "1.0.8", notes: 3, size: "big" }, { kind: "ready", version: "1.0.8", notes: null, size: 0 }],
    ["ready without a version", "app-update-ready", { notes: "x", size: 1 }, null],
    ["failed", "app-update-failed", { code: "CHECK_FAILED", message: "清单读不出来" }, { kind: "failed", code: "CHECK_FAILED", message: "清单读不出来" }],
    ["failed with missing fields", "app-update-failed", {}, { kind: "failed", code: "UNKNOWN", message: "" }],
    ["restart required", "app-update-restart-required", { version: "1.0.8" }, { kind: "restart_required", version: "1.0.8" }],
    ["restart required without a version", "app-update-restart-required", {}, null],
    ["a payload that is not an object", "app-update-progress", 50, null],
  ])("%s", (_, name, payload, expected) => {
    expect(parseAppUpdateEvent(name, payload)).toEqual(expected);
  });

  const progress: AppUpdateEvent = { kind: "progress", percent: 30 };
  it.each(["ready", "installing", "restart_required", "error"] as const)(
    "a late progress frame leaves %s alone",
    (status) => {
      const base = snap({ status, version: "1.0.8", percent: 100 });
      expect(applyAppUpdateEvent(base, progress)).toBe(base);
    },
  );

  it("applies each event to the current snapshot or to the empty one", () => {
    expect(applyAppUpdateEvent(null, progress)).toEqual(snap({ status: "downloading", percent: 30 }));
    const downloading = snap({ status: "downloading", currentVersion: "1.0.7", size: 4096, percent: 90 });
    expect(applyAppUpdateEvent(downloading, { kind: "ready", version: "1.0.8", notes: "说明", size: 0 })).toEqual(
      snap({ status: "ready", currentVersion: "1.0.7", version: "1.0.8", notes: "说明", size: 4096, percent: 100 }),
    );
    expect(applyAppUpdateEvent(downloading, { kind: "ready", version: "1.0.8", notes: null, size: 5000 }).size).toBe(5000);
    expect(applyAppUpdateEvent(downloading, { kind: "failed", code: "DOWNLOAD_FAILED", message: "断了" })).toEqual(
      { ...downloading, status: "error", error: "断了" },
    );
    expect(applyAppUpdateEvent(snap({ status: "installing", error: "x" }), { kind: "restart_required", version: "1.0.8" })).toEqual(
      snap({ status: "restart_required", version: "1.0.8", percent: 100, error: null }),
    );
  });
});

describe("subscribeAppUpdate", () => {
  it("keeps the other listeners when one registration fails, and unsubscribes all", async () => {
    const bridge = installFakeBridge();
    bridge.failListen.add("app-update-progress");
    const seen: AppUpdateEvent[] = [];
    const off = subscribeAppUpdate((e) => seen.push(e));
    await Promise.resolve();
    await Promise.resolve();
    bridge.emit("app-update-ready", { version: "1.0.8", notes: null, size: 1 });
    bridge.emit("app-update-ready", { notes: null });
    expect(seen).toEqual([{ kind: "ready", version: "1.0.8", notes: null, size: 1 }]);
    off();
    off();
    expect(bridge.listenerCount("app-update-ready")).toBe(0);
    expect(bridge.listenerCount("app-update-failed")).toBe(0);
  });

  it("removes a registration that completes after unsubscribing", async () => {
    const bridge = installFakeBridge();
    const off = subscribeAppUpdate(() => {
      throw new Error("must not be called");
    });
    off();
    expect(bridge.listenerCount("app-update-failed")).toBe(1); // registration still settling
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.listenerCount("app-update-failed")).toBe(0);
  });
});
