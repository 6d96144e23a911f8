// The arithmetic of a windowed list: only the items near the view are in the document, the
// others are stood in for by two spacers whose heights come from the items' measured
// heights, or an estimate for items never shown.

export class Heights {
  private readonly measured = new Map<string, number>();
  constructor(private readonly estimate: (key: string) => number) {}

  get(key: string): number {
    return this.measured.get(key) ?? this.estimate(key);
  }

  // Stores a measurement; returns how much the item's height changed against what was used.
  set(key: string, height: number): number {
    const before = this.get(key);
    this.measured.set(key, height);
    return height - before;
  }

  // Forgets items no longer in the list.
  keep(keys: ReadonlySet<string>): void {
    for (const k of [...this.measured.keys()]) if (!keys.has(k)) this.measured.delete(k);
  }
}

// Top offset of every item, and the total height after the last one.
export function offsets(keys: readonly string[], heights: Heights): { tops: number[]; total: number } {
  const tops = new Array<number>(keys.length);
  let y = 0;
  for (let i = 0; i < keys.length; i++) {
    tops[i] = y;
    y += heights.get(keys[i]);
  }
  return { tops, total: y };
}

// The first item whose bottom is below y (binary search over the tops).
function firstBelow(tops: readonly number[], total: number, y: number): number {
  let lo = 0;
  let hi = tops.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const bottom = mid + 1 < tops.length ? tops[mid + 1] : total;
    if (bottom <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The items [start, end) to put in the document for a view from `top` of `height` pixels,
// with `overscan` pixels more above and below.
export function visibleRange(
  tops: readonly number[],
  total: number,
  top: number,
  height: number,
  overscan: number,
): [start: number, end: number] {
  const n = tops.length;
  if (n === 0) return [0, 0];
  const start = Math.min(n - 1, firstBelow(tops, total, Math.max(0, top - overscan)));
  let end = start;
  const bottom = top + height + overscan;
  while (end < n && tops[end] < bottom) end++;
  return [start, Math.max(end, start + 1)];
}

// The scrolled fraction of a list with two decimals, as the session keeps it: 0.01 at the
// top to 1 at the end. A session starts with 0, which thus means "never placed".
export function scrollFraction(scrollTop: number, scrollHeight: number, clientHeight: number): number {
  const range = scrollHeight - clientHeight;
  if (range <= 0) return 1;
  return Math.max(0.01, Math.round(Math.min(1, scrollTop / range) * 100) / 100);
}
