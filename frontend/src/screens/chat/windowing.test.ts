import { describe, expect, it } from "vitest";
import { Heights, offsets, scrollFraction, visibleRange } from "./windowing";

describe("windowed list", () => {
  it("uses measured heights where known and the estimate elsewhere", () => {
    const h = new Heights((key) => (key === "big" ? 300 : 100));
    expect(h.set("a", 150)).toBe(50);
    expect(h.set("a", 150)).toBe(0);
    expect(h.set("big", 200)).toBe(-100);
    const { tops, total } = offsets(["a", "b", "big", "c"], h);
    expect(tops).toEqual([0, 150, 250, 450]);
    expect(total).toBe(550);
    h.keep(new Set(["b"]));
    expect(h.get("a")).toBe(100);
  });

  it("puts only the items near the view in the document", () => {
    const tops = Array.from({ length: 1000 }, (_, i) => i * 100);
    const total = 100_000;
    expect(visibleRange(tops, total, 0, 800, 0)).toEqual([0, 8]);
    expect(visibleRange(tops, total, 50_050, 800, 200)).toEqual([498, 511]);
    expect(visibleRange(tops, total, 99_500, 800, 200)).toEqual([993, 1000]);
    // Past the end (a list that shrank): the last item stays.
    expect(visibleRange(tops, total, 200_000, 800, 0)).toEqual([999, 1000]);
    expect(visibleRange([], 0, 0, 800, 200)).toEqual([0, 0]);
  });

  it.each([
    [0, 1000, 500, 0.01],
    [250, 1000, 500, 0.5],
    [499, 1000, 500, 1],
    [500, 1000, 500, 1],
    [0, 400, 500, 1],
  ])("scrolled %d of %d in a view of %d keeps %d", (top, height, view, want) => {
    expect(scrollFraction(top, height, view)).toBe(want);
  });
});
