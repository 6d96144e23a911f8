// Streamed Markdown is rendered in two parts: the blocks that can no longer change (up to
// the last blank line outside a code fence) and the tail that is still growing. The first
// part is rendered again only when the boundary moves, so each delta costs the tail alone.
export function splitStable(text: string): [stable: string, tail: string] {
  let inFence = false;
  let fence = "";
  let cut = 0;
  let pos = 0;
  let previousBlank = false;
  for (const line of text.split("\n")) {
    const end = pos + line.length + 1;
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (m) {
      if (!inFence) {
        inFence = true;
        fence = m[1];
      } else if (m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) {
        inFence = false;
      }
    }
    const blank = line.trim() === "";
    // A blank line after a non-blank one closes a block; the cut goes after it.
    if (!inFence && blank && !previousBlank && end <= text.length) cut = end;
    previousBlank = blank;
    pos = end;
  }
  return [text.slice(0, cut), text.slice(cut)];
}
