import { act } from "@testing-library/react";
import { vi } from "vitest";

export const NOW = Date.UTC(2026, 3, 10, 4, 0, 0);

export function useFakeClock() {
  vi.useFakeTimers({ shouldAdvanceTime: false, now: NOW });
}

/** Lets pending promises and zero-delay timers run, inside act. */
export async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

/** Moves the fake clock forward, running timers and the promises they start. */
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
