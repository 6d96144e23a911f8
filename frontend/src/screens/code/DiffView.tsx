// The repository's uncommitted changes: branch, dirty flag, the changed files with their
// counts, and one file's diff. Everything here comes from the repository and is shown as
// text only. The diff keeps only the lines near the view in the document.
import { useSignal } from "@preact/signals";
import { useLayoutEffect, useMemo, useRef } from "preact/hooks";
import type { CodeDiffState } from "../../api/generated";
import { t } from "../../i18n";
import { lineWindow, splitDiff } from "./diff";
import { fileStatusLabel } from "./labels";

// One line's height in pixels; the stylesheet gives .diff-line the same.
export const kDiffLineHeight = 18;

export function DiffLines(props: { text: string; label: string }) {
  const lines = useMemo(() => splitDiff(props.text), [props.text]);
  const ref = useRef<HTMLDivElement>(null);
  const view = useSignal({ top: 0, height: 360 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.scrollTop = 0;
    view.value = { top: 0, height: el.clientHeight || 360 };
  }, [props.text]);
  const [start, end] = lineWindow(lines.length, view.value.top, view.value.height, kDiffLineHeight);
  const shown = lines.slice(start, end);
  return (
    <div
      ref={ref}
      class="diff-lines mono"
      tabIndex={0}
      role="region"
      aria-label={props.label}
      onScroll={(e) => (view.value = { top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
    >
      <div style={{ height: `${lines.length * kDiffLineHeight}px`, position: "relative" }}>
        <div style={{ position: "absolute", top: `${start * kDiffLineHeight}px`, left: 0, right: 0 }}>
          {shown.map((l, i) => (
            <div key={start + i} class={`diff-line ${l.kind}`}>
              {l.text || " "}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

export function DiffView(props: { diff: CodeDiffState | null; selected: string; loading: boolean; onSelect: (path: string) => void; onRefresh: () => void }) {
  const { diff } = props;
  const files = diff?.files ?? [];
  const file = files.find((f) => f.path === props.selected);
  return (
    <section class="code-section code-diff" aria-labelledby="code-diff-title">
      <div class="row">
        <h3 id="code-diff-title">{t("code.diff.title")}</h3>
        {/* Never disabled: a read already under way may predate the change the user means. */}
        <button type="button" class="subtle" data-action="refresh-diff" aria-busy={props.loading} onClick={props.onRefresh}>
          {props.loading ? t("common.loading") : t("common.refresh")}
        </button>
      </div>
      {diff && (
        <p class="muted" data-diff-head>
          {diff.branch ? t("code.diff.branch", { branch: diff.branch }) : t("code.diff.noBranch")}
          {" · "}
          {diff.dirty ? t("code.diff.dirty") : t("code.diff.clean")}
        </p>
      )}
      {diff && files.length === 0 && <p class="muted">{t("code.diff.none")}</p>}
      {files.length > 0 && (
        <ul class="diff-files" aria-label={t("code.diff.files")}>
          {files.map((f) => (
            <li key={f.path} data-diff-file={f.path}>
              <button type="button" class="subtle" aria-pressed={f.path === props.selected} onClick={() => props.onSelect(f.path)}>
                <span class="mono diff-path">{f.path}</span>
                <span class={`diff-status ${f.status}`}>{fileStatusLabel(f.status)}</span>
                <span class="diff-count add">+{f.additions}</span>
                <span class="diff-count del">−{f.deletions}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {file && <DiffLines text={file.diff} label={t("code.diff.of", { path: file.path })} />}
      {diff?.truncated && (
        <p class="muted" data-diff-truncated>
          {t("code.diff.truncated")}
        </p>
      )}
    </section>
  );
}
