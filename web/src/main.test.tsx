import { afterEach, describe, expect, it, vi } from "vitest";

describe("entry", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    vi.resetModules();
  });

  it("stops with a clear error when the root element is missing", async () => {
    await expect(import("./main")).rejects.toThrow("#root not found");
  });
});
