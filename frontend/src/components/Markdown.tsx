import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { t } from "../i18n";
import { copyText, kCopiedMs } from "./clipboard";
import { renderMarkdown } from "./markdown";

// Renders untrusted Markdown; the HTML it sets has been sanitised by renderMarkdown. Each
// code block gets a copy button, added to the DOM after the sanitised HTML is in place.
export function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const root = ref.current;
    if (!root) return;
    for (const pre of root.querySelectorAll("pre")) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "subtle copy-code";
      button.dataset.action = "copy-code";
      button.textContent = t("chat.copyCode");
      button.addEventListener("click", () => {
        void copyText(pre.querySelector("code")?.textContent ?? pre.textContent ?? "").then((ok) => {
          button.textContent = ok ? t("chat.copied") : t("chat.copyFailed");
          window.setTimeout(() => (button.textContent = t("chat.copyCode")), kCopiedMs);
        });
      });
      const wrap = document.createElement("div");
      wrap.className = "code-block";
      pre.replaceWith(wrap);
      wrap.append(button, pre);
    }
  }, [html]);
  return <div ref={ref} class="markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}
