import { describe, expect, it } from "vitest";
import { isCommandError, toCommandError } from "./errors";

describe("toCommandError", () => {
  const appError = { code: "NOT_FOUND", message: "这套配置已经不存在了", reason: "", hint: "刷新列表。" };
  it.each([
    ["an AppError record, unchanged", appError, appError],
    [
      "a record without reason and hint, unchanged",
      { code: "BUSY", message: "上一次连接还没结束" },
      { code: "BUSY", message: "上一次连接还没结束" },
    ],
    ["plain text (update commands)", "UPDATE_NOT_READY", { code: "INTERNAL", message: "UPDATE_NOT_READY", reason: "", hint: "" }],
    [
      "the dispatcher's argument error",
      "invalid args `id` for command `connect`: invalid type: integer `1`, expected a string",
      {
        code: "INTERNAL",
        message: "invalid args `id` for command `connect`: invalid type: integer `1`, expected a string",
        reason: "",
        hint: "",
      },
    ],
    ["an exception", new TypeError("Failed to fetch"), { code: "INTERNAL", message: "Failed to fetch", reason: "", hint: "" }],
    ["a record whose code is not text", { code: 7, message: "x" }, { code: "INTERNAL", message: '{"code":7,"message":"x"}', reason: "", hint: "" }],
    ["null", null, { code: "INTERNAL", message: "null", reason: "", hint: "" }],
    ["a number", 42, { code: "INTERNAL", message: "42", reason: "", hint: "" }],
  ])("%s", (_, input, expected) => {
    expect(toCommandError(input)).toEqual(expected);
  });

  it("returns a command error as the same object", () => {
    expect(toCommandError(appError)).toBe(appError);
    expect(isCommandError({ code: "X" })).toBe(false);
    expect(isCommandError({ code: "X", message: "m", reason: 1 })).toBe(true);
  });
});
