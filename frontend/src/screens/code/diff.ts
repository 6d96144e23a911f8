// A unified diff as lines to show, and the arithmetic of showing only those near the view:
// a diff can hold tens of thousands of lines, and each shown line is an element.

export type LineKind = "meta" | "hunk" | "add" | "del" | "ctx" | "trunc";

export interface DiffLine {
  text: string;
  kind: LineKind;
}

// The mark the application appends where it cut a diff.
export const kTruncatedMark = "...[truncated]";

// Splits a diff into classified lines. Inside a hunk every "+"/"-" line is a change, even
// one that reads "+++" or "---" (a changed line can start that way); only before the first
// hunk of a file are such lines file headers.
export function splitDiff(text: string): DiffLine[] {
  if (text === "") return [];
  const raw = text.split("\n");
  if (raw.at(-1) === "") raw.pop();
  const out: DiffLine[] = new Array(raw.length);
  let inHunk = false;
  for (let i = 0; i < raw.length; i++) {
    const line = raw[i].endsWith("\r") ? raw[i].slice(0, -1) : raw[i];
    let kind: LineKind;
    if (line.startsWith("diff --git ")) {
      inHunk = false;
      kind = "meta";
    } else if (line.startsWith("@@")) {
      inHunk = true;
      kind = "hunk";
    } else if (i === raw.length - 1 && line === kTruncatedMark) {
      kind = "trunc";
    } else if (!inHunk) {
      kind = "meta";
    } else if (line.startsWith("+")) {
      kind = "add";
    } else if (line.startsWith("-")) {
      kind = "del";
    } else {
      kind = "ctx";
    }
    out[i] = { text: line, kind };
  }
  return out;
}

// The lines [start, end) to put in the document for a view scrolled to `scrollTop` and
// `viewHeight` high, with `overscan` lines more on each side. Lines have one fixed height.
export function lineWindow(count: number, scrollTop: number, viewHeight: number, lineHeight: number, overscan = 20): [start: number, end: number] {
  if (count <= 0 || lineHeight <= 0) return [0, 0];
  const first = Math.floor(Math.max(0, scrollTop) / lineHeight);
  const shown = Math.ceil(Math.max(0, viewHeight) / lineHeight) + 1;
  const start = Math.max(0, Math.min(count - 1, first) - overscan);
  const end = Math.min(count, Math.max(first, start) + shown + overscan);
  return [start, Math.max(end, start + 1)];
}
