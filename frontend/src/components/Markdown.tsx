import { useMemo } from "preact/hooks";
import { renderMarkdown } from "./markdown";

// Renders untrusted Markdown; the HTML it sets has been sanitised by renderMarkdown.
export function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class="markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}
