import { connectionLostText } from "./bridge";
import type { CommandError } from "./types";

/** An object whose `code` and `message` are texts; `reason` and `hint` are not checked. */
export function isCommandError(value: unknown): value is CommandError {
  if (value === null || typeof value !== "object") return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === "string" && typeof v.message === "string";
}

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (value !== null && typeof value === "object") {
    try {
      return JSON.stringify(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/** Every failure the page shows passes through here, so views handle one shape. */
export function toCommandError(value: unknown): CommandError {
  if (isCommandError(value)) return value;
  return { code: "INTERNAL", message: asText(value), reason: "", hint: "" };
}

/** A failure that says no more than that the socket to the client went away. */
export function isConnectionLost(error: CommandError | null): boolean {
  if (error === null || error.code !== "INTERNAL") return false;
  return error.message === connectionLostText && !error.reason && !error.hint;
}
