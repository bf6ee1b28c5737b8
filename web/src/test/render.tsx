import { render } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { vi } from "vitest";
import { App } from "../App";
import { flush } from "./time";

export function userWithClock() {
  return userEvent.setup({ advanceTimers: (ms) => vi.advanceTimersByTime(ms) });
}

/** Renders the whole page and lets its start-up reads settle. */
export async function renderApp() {
  const user = userWithClock();
  const view = render(<App />);
  await flush();
  await flush();
  return { user, ...view };
}
