// The page in headless Chromium (Debian's own build), as the client's window shows it.
import path from "node:path";
import { chromium, type Browser, type Locator, type Page } from "playwright-core";
import { chromiumPath, screenshotDir } from "./harness";

/** Opens the page; `prepare` runs on the new tab before it loads (to watch or route its socket). */
export async function openPage(url: string, prepare?: (page: Page) => void | Promise<void>): Promise<{ browser: Browser; page: Page }> {
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  // The window's size; no motion, so that screenshots never catch a transition half-way.
  const context = await browser.newContext({
    viewport: { width: 880, height: 620 },
    locale: "zh-CN",
    reducedMotion: "reduce",
    colorScheme: "light",
  });
  const page = await context.newPage();
  await prepare?.(page);
  await page.goto(url);
  return { browser, page };
}

/** A button by its exact accessible name. */
export function button(scope: Page | Locator, name: string): Locator {
  return scope.getByRole("button", { name, exact: true });
}

/** Imports a subscription from its link through the empty page's import button. */
export async function importFirstSubscription(page: Page, link: string): Promise<void> {
  await button(page.getByRole("main"), "导入订阅").click({ timeout: 30_000 });
  const dialog = page.getByRole("dialog", { name: "导入配置" });
  await dialog.getByLabel("订阅链接").fill(link);
  await button(dialog, "导入").click();
  await dialog.waitFor({ state: "detached", timeout: 60_000 });
}

/** Repeats an assertion until it holds or the time is up; the last failure is thrown. */
export async function until(assertion: () => Promise<void> | void, timeoutMs = 20_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await assertion();
      return;
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 150));
    }
  }
}

/** One screenshot of what the page shows now, in the light and the dark scheme, for review. */
export async function screenshot(page: Page, name: string): Promise<void> {
  for (const colorScheme of ["light", "dark"] as const) {
    await page.emulateMedia({ colorScheme });
    // Colour transitions still running from the change of scheme are finished first.
    await page.screenshot({ path: path.join(screenshotDir, `${name}-${colorScheme}.png`), animations: "disabled" });
  }
  await page.emulateMedia({ colorScheme: "light" });
}

/** On a failed test: a screenshot and the page's text, to see what the page showed then. */
export async function recordFailure(page: Page | undefined, testName: string): Promise<void> {
  if (!page || page.isClosed()) return;
  const name = `failed-${testName.replace(/[^\p{L}\p{N}]+/gu, "-").slice(0, 60)}.png`;
  await page.screenshot({ path: path.join(screenshotDir, name) }).catch(() => {});
  const text = await page.locator("body").innerText().catch(() => "(unreadable)");
  console.error(`page at the failure of "${testName}" (${name}):\n${text}`);
}
