import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Heights, offsets, scrollFraction, visibleRange } from "./windowing";

// Pixels rendered beyond the view above and below, and the distance from the top at which
// the older page is asked for.
const kOverscan = 800;
const kNearTop = 300;
// A list this close to its end follows new content.
const kBottomSlack = 24;

export interface MessageListProps {
  // Identifies the list: a new value starts over at the stored position.
  listKey: string;
  keys: readonly string[];
  renderItem: (index: number) => ComponentChildren;
  estimate: (key: string) => number;
  // Shown after the items, always in the document (the running turn).
  tail?: ComponentChildren;
  // A new value brings the end into view, and the list follows it from there.
  follow: number;
  hasMore: boolean;
  loadingOlder: boolean;
  onNearTop: () => void;
  // The stored scrolled fraction to start at; 0 (never placed, as a new session is) and 1
  // start at the end.
  startFraction: number;
  onFraction: (fraction: number) => void;
  label: string;
  header?: ComponentChildren;
}

// One item in the document; reports its height while it is there.
function Measured(props: { itemKey: string; observer: ResizeObserver | null; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const { observer } = props;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !observer) return;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div ref={ref} class="row-item" data-key={props.itemKey}>
      {props.children}
    </div>
  );
}

// A message list that keeps only the items near the view in the document. Heights of items
// not shown are the measured ones, or an estimate; when an item above the view turns out
// taller or shorter, or older items are put in front, the view is moved by the difference so
// what the user reads stays in place. At its end, the list follows what is added.
export function MessageList(props: MessageListProps) {
  const { keys, listKey } = props;
  const box = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const estimate = useRef(props.estimate);
  estimate.current = props.estimate;
  const heights = useMemo(() => new Heights((key) => estimate.current(key)), [listKey]);
  const [view, setView] = useState({ top: 0, height: 800 });
  const [, setTick] = useState(0);
  const [observer, setObserver] = useState<ResizeObserver | null>(null);
  const atBottom = useRef(true);
  // Where the view was put when it was last moved to the end. Scroll events arrive a frame
  // late: by then items measured taller may have grown the content under a view that is
  // still where it was put, which is not the user scrolling away from the end.
  const pinnedTop = useRef(0);
  const toEnd = (el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    pinnedTop.current = el.scrollTop;
  };
  const firstKey = useRef<string | null>(null);
  const placed = useRef("");
  const { tops, total } = offsets(keys, heights);
  // Older items put in front move what was shown down by their heights; the view follows
  // (the layout effect below scrolls by the same amount), so the range is taken there.
  const prepended = (): number => {
    const before = firstKey.current;
    if (placed.current !== listKey || before === null || keys[0] === before || atBottom.current) return 0;
    const k = keys.indexOf(before);
    let added = 0;
    for (let i = 0; i < k; i++) added += heights.get(keys[i]);
    return added;
  };
  const [start, end] = visibleRange(tops, total, view.top + prepended(), view.height, kOverscan);

  // Takes the heights of the items in the document. An item above the view whose height
  // differs from the one the spacers counted moved what the user reads: the view follows by
  // the difference. Returns whether any height changed.
  const measure = (items: Iterable<HTMLElement>): boolean => {
    const el = box.current;
    if (!el) return false;
    let shift = 0;
    let changed = false;
    for (const item of items) {
      const key = item.dataset.key ?? "";
      const h = item.offsetHeight;
      if (!key || h <= 0 || !item.isConnected) continue;
      const delta = heights.set(key, h);
      if (delta === 0) continue;
      changed = true;
      if (item.offsetTop < el.scrollTop) shift += delta;
    }
    if (shift !== 0 && !atBottom.current) el.scrollTop += shift;
    return changed;
  };

  // Items that change their height later (a folded part opened, a picture loaded).
  useEffect(() => {
    const ro = new ResizeObserver((entries) => {
      if (measure(entries.map((e) => e.target as HTMLElement))) setTick((n) => n + 1);
    });
    setObserver(ro);
    return () => ro.disconnect();
  }, [heights]);

  // The whole content grows (a streamed answer, a measured item): a list at its end stays
  // there; the view's own size changes are followed too.
  useEffect(() => {
    const el = box.current;
    const inner = content.current;
    if (!el || !inner) return;
    const ro = new ResizeObserver(() => {
      if (atBottom.current) toEnd(el);
      setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    });
    ro.observe(inner);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const added = prepended();
    firstKey.current = keys[0] ?? null;
    if (placed.current !== listKey) {
      if (keys.length === 0) return;
      // A new list starts at its stored position, else at its end.
      placed.current = listKey;
      const f = props.startFraction;
      const range = el.scrollHeight - el.clientHeight;
      atBottom.current = !(f > 0 && f < 1 && range > 0);
      if (atBottom.current) toEnd(el);
      else el.scrollTop = Math.round(f * range);
    } else if (added > 0) {
      // Older items put in front: the item that was first stays where it was.
      el.scrollTop += added;
    }
    if (atBottom.current) toEnd(el);
    setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
  }, [keys, listKey]);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || props.follow === 0) return;
    atBottom.current = true;
    toEnd(el);
  }, [props.follow]);

  // Items just put in the document are measured before they are painted.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && measure(el.querySelectorAll<HTMLElement>(".row-item"))) setTick((n) => n + 1);
  });


  // Too little to scroll: read further back at once.
  useEffect(() => {
    const el = box.current;
    if (el && el.scrollHeight <= el.clientHeight + kNearTop && props.hasMore && !props.loadingOlder) props.onNearTop();
  });

  // Home and End go to the very start and end of what is loaded, at once.
  const onKeyDown = (e: KeyboardEvent) => {
    const el = box.current;
    if (!el || e.target !== el || (e.key !== "Home" && e.key !== "End")) return;
    e.preventDefault();
    el.scrollTop = e.key === "Home" ? 0 : el.scrollHeight;
  };

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const nearEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= kBottomSlack;
    // Away from the end only when the view moved up from where it was put.
    atBottom.current = nearEnd || (atBottom.current && el.scrollTop >= pinnedTop.current - 1);
    setView({ top: el.scrollTop, height: el.clientHeight });
    if (el.scrollTop < kNearTop && props.hasMore && !props.loadingOlder) props.onNearTop();
    if (placed.current === listKey)
      props.onFraction(atBottom.current ? 1 : scrollFraction(el.scrollTop, el.scrollHeight, el.clientHeight));
  };

  const topSpace = keys.length ? tops[start] : 0;
  const bottomSpace = keys.length ? total - (end < keys.length ? tops[end] : total) : 0;
  const items: ComponentChildren[] = [];
  for (let i = start; i < end && i < keys.length; i++) {
    items.push(
      <Measured key={keys[i]} itemKey={keys[i]} observer={observer}>
        {props.renderItem(i)}
      </Measured>,
    );
  }
  return (
    <div
      ref={box}
      class="message-list"
      role="log"
      aria-label={props.label}
      aria-busy={props.loadingOlder}
      tabIndex={0}
      data-count={keys.length}
      data-rendered={items.length}
      onScroll={onScroll}
      onKeyDown={onKeyDown}
    >
      <div ref={content} class="list-content">
        {props.header}
        <div class="spacer" style={{ height: `${topSpace}px` }} />
        {items}
        <div class="spacer" style={{ height: `${bottomSpace}px` }} />
        {props.tail}
      </div>
    </div>
  );
}
