import { describe, expect, it } from "vitest";
import css from "./styles.css?raw";

function mediaBlock(query: string): string {
  const start = css.indexOf(`@media (${query})`);
  expect(start, `no @media (${query}) block`).toBeGreaterThanOrEqual(0);
  let depth = 0;
  for (let i = css.indexOf("{", start); i < css.length; i++) {
    if (css[i] === "{") depth++;
    if (css[i] === "}" && --depth === 0) return css.slice(start, i + 1);
  }
  throw new Error("unbalanced block");
}

/** The declarations of the top-level rule whose selector is exactly `selector`. */
function rule(selector: string): Record<string, string> {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const match = css.match(new RegExp(`(?:^|}|\\*/)\\s*${escaped}\\s*{([^}]*)}`));
  expect(match, `no rule for ${selector}`).not.toBeNull();
  return Object.fromEntries(
    match![1]
      .split(";")
      .map((d) => d.split(":").map((part) => part.trim()))
      .filter((d) => d.length === 2 && d[0] !== "")
      .map(([name, value]) => [name, value]),
  );
}

describe("style sheet", () => {
  it("cuts every transition and animation when the system asks for reduced motion", () => {
    const block = mediaBlock("prefers-reduced-motion: reduce");
    expect(block).toMatch(/\*,\s*\*::before,\s*\*::after\s*{/);
    expect(block).toMatch(/animation-duration:\s*0\.01ms !important/);
    expect(block).toMatch(/transition-duration:\s*0\.01ms !important/);
  });

  it("gives every colour token a dark value", () => {
    const light = new Set([...css.slice(0, css.indexOf("@media")).matchAll(/(--[a-z-]+):\s*#/g)].map((m) => m[1]));
    const dark = new Set([...mediaBlock("prefers-color-scheme: dark").matchAll(/(--[a-z-]+):/g)].map((m) => m[1]));
    expect(light.size).toBeGreaterThan(10);
    for (const token of light) expect(dark, token).toContain(token);
  });

  it("spaces the profile detail's blocks like the column around it", () => {
    const detail = rule(".detail");
    expect(detail).toMatchObject({ display: "flex", "flex-direction": "column" });
    expect(detail.gap).toMatch(/^[1-9]\d*px$/);
    expect(detail.gap).toBe(rule(".column--profile").gap);
  });
});
