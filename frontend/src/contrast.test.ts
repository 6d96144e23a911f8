// The theme colours that carry text keep a contrast of at least 4.5:1 on what they are
// drawn on, in both themes (the figures axe would check, read from the style sheet).
import { describe, expect, it } from "vitest";
// The file itself: the test runner turns a CSS import into nothing. Node's module is named
// through a variable, as the page's types do not include Node's.
const fsModule = "node:fs";
const { readFileSync } = await import(/* @vite-ignore */ fsModule);
const css: string = readFileSync(new URL("./style.css", import.meta.url), "utf8");

function block(selector: string): Record<string, string> {
  const text = css;
  const at = text.indexOf(`${selector} {`);
  if (at < 0) throw new Error(`no ${selector} block`);
  const body = text.slice(at, text.indexOf("}", at));
  return Object.fromEntries([...body.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6})/gi)].map((m) => [m[1], m[2]]));
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const pairs: Array<[string, string]> = [
  ["hl-keyword", "code-bg"],
  ["hl-string", "code-bg"],
  ["hl-number", "code-bg"],
  ["hl-comment", "code-bg"],
  ["hl-title", "code-bg"],
  ["warn", "panel"],
  ["warn", "bg"],
];

describe("text colours", () => {
  it("computes the ratio as the guidelines define it", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });

  it.each([":root", ':root[data-theme="dark"]'])("reach 4.5:1 in %s", (selector) => {
    const v = block(selector);
    const low = pairs.map(([fg, bg]) => [fg, bg, contrast(v[fg], v[bg])] as const).filter(([, , r]) => !(r >= 4.5));
    expect(low).toEqual([]);
  });
});
