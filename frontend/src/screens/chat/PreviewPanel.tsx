import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { Markdown } from "../../components/Markdown";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import type { PreviewState } from "./preview";
import { Icon } from "../../components/Icon";

function parentOf(path: string): string {
  const up = path.replace(/[\\/]+$/, "").replace(/[\\/][^\\/]*$/, "");
  return up || "/";
}

// The preview of a local file, folder or page beside the conversation. Escape closes it.
export function PreviewPanel({ preview, sessionId }: { preview: PreviewState; sessionId: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const view = preview.view.value;

  useEffect(() => {
    const onMessage = (ev: MessageEvent) => preview.message(ev, frame.current?.contentWindow ?? null);
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [preview]);

  // What was opened takes the focus as soon as it is there.
  useLayoutEffect(() => {
    if (view) heading.current?.focus();
  }, [view?.path]);

  if (!view && !preview.loading.value && !preview.status.value) return null;
  return (
    <aside
      class="preview"
      aria-labelledby="preview-title"
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        preview.close();
      }}
    >
      <div class="row preview-head">
        <h3 id="preview-title" ref={heading} tabIndex={-1} class="mono" title={view?.path}>
          {view?.path ?? t("preview.title")}
        </h3>
        <button type="button" class="subtle" data-action="close-preview" onClick={() => preview.close()}>
          {t("preview.close")}
        </button>
      </div>
      <StatusLine note={preview.loading.value ? { text: t("common.loading"), error: false } : preview.status.value} />
      {view?.kind === "web" && (
        <iframe
          ref={frame}
          class="preview-frame"
          src={view.url}
          title={view.path}
          sandbox="allow-scripts allow-same-origin allow-forms"
          referrerpolicy="no-referrer"
        />
      )}
      {view?.kind === "code" && (
        <>
          {view.file.truncated && <p class="muted">{t("preview.truncated", { size: view.file.size })}</p>}
          <pre class="preview-text" tabIndex={0}>
            {view.file.text}
          </pre>
        </>
      )}
      {view?.kind === "markdown" && (
        <div class="preview-text" tabIndex={0}>
          <Markdown text={view.text} />
        </div>
      )}
      {view?.kind === "dir" && (
        <ul class="preview-dir">
          <li>
            <button type="button" class="subtle" onClick={() => void preview.open(parentOf(view.page.path || view.path), sessionId, "dir")}>
              {t("preview.up")}
            </button>
          </li>
          {(view.page.items ?? []).map((e) => (
            <li key={e.path}>
              <button type="button" class="subtle" onClick={() => void preview.open(e.path, sessionId, e.isDir ? "dir" : undefined)}>
                <Icon name={e.isDir ? "folder" : "file"} label={e.isDir ? t("preview.folder") : t("preview.file")} />{" "}
                {e.name}
              </button>
            </li>
          ))}
          {view.page.nextCursor && <li class="muted">{t("preview.more", { total: view.page.total })}</li>}
        </ul>
      )}
    </aside>
  );
}
