import type { ReadonlySignal } from "@preact/signals";
import { Markdown } from "./Markdown";
import { splitStable } from "./stream-text";

// Markdown that is still arriving: the finished blocks are rendered again only when more of
// them are finished, the growing tail at each change.
export function StreamingMarkdown({ text }: { text: ReadonlySignal<string> }) {
  const [stable, tail] = splitStable(text.value);
  return (
    <div class="markdown-stream">
      {stable && <Markdown text={stable} />}
      {tail && <Markdown text={tail} />}
    </div>
  );
}
