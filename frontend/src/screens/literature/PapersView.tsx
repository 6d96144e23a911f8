// The local papers: statistics, then a list that keeps only the rows near the view in the
// document (a library holds hundreds of papers, each row with its own controls).
import { useSignal } from "@preact/signals";
import { useLayoutEffect, useRef } from "preact/hooks";
import type { LiteraturePaper } from "../../api/generated";
import { t } from "../../i18n";
import { rowWindow } from "./logic";
import { paperTitle, replacedPapers, type LiteratureState } from "./state";

// Each row is laid out to a height known before it is drawn, so the window can be computed from
// the scroll offset. A paper that replaced copies gets a line for each, room for a name on two
// lines beside its Restore button: however long the name, the button stays in the row.
const kRowHeight = 96;
const kReplacedLineHeight = 38;
// A list narrower than this (a phone, a narrow window) has no room for a copy's name between
// the label and the row's own controls: each row stacks its text, its replaced copies (the
// label on a line of its own, each name beside its Restore) and then its controls.
const kStackBelowPx = 600;
const kStackedRowHeight = 124;
const kStackedLabelHeight = 20;

function rowHeight(p: LiteraturePaper, stacked: boolean): number {
  const replaced = replacedPapers(p).length;
  if (stacked) return kStackedRowHeight + (replaced === 0 ? 0 : kStackedLabelHeight + kReplacedLineHeight * replaced);
  return replaced === 0 ? kRowHeight : kRowHeight + kReplacedLineHeight * replaced - 20;
}

export function PapersView({ s }: { s: LiteratureState }) {
  const view = useSignal({ top: 0, height: 600 });
  const list = useRef<HTMLDivElement | null>(null);
  const papers = s.papers.value;
  const stats = s.stats.value;
  // Follows the list's own width, which the window and the side panel both change.
  const stacked = useSignal(false);
  const hasList = papers.length > 0;
  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const measure = () => {
      stacked.value = el.clientWidth > 0 && el.clientWidth < kStackBelowPx;
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [hasList]);
  const heights = papers.map((p) => rowHeight(p, stacked.value));
  const { start, end, tops } = rowWindow(heights, view.value.top, view.value.height, 8);
  const total = heights.reduce((a, b) => a + b, 0);
  // The paper to focus (a restored one): scrolled into the window, then focused once drawn.
  const focusId = s.focusPaper.value;
  useLayoutEffect(() => {
    if (!focusId) return;
    const at = papers.findIndex((p) => p.id === focusId);
    const el = list.current;
    if (at < 0) {
      if (s.papersLoaded.value) s.focusPaper.value = null;
      return;
    }
    if (!el) return;
    const row = [...el.querySelectorAll<HTMLElement>(".lit-paper")].find((r) => r.dataset.paper === focusId);
    if (!row) {
      el.scrollTop = tops[at];
      view.value = { top: el.scrollTop, height: el.clientHeight || view.value.height };
      return;
    }
    s.focusPaper.value = null;
    row.focus();
  });
  return (
    <div class="lit-papers">
      {stats && (
        <p class="muted" data-testid="literature-stats">
          {t("lit.stats", { ...stats })}
        </p>
      )}
      {s.papersLoaded.value && papers.length === 0 && <p class="muted">{t("lit.empty")}</p>}
      {papers.length > 0 && (
        <div
          class="lit-list"
          onScroll={(e) => {
            const el = e.currentTarget;
            view.value = { top: el.scrollTop, height: el.clientHeight };
          }}
          ref={(el) => {
            list.current = el;
            if (el && el.clientHeight && el.clientHeight !== view.value.height) view.value = { top: el.scrollTop, height: el.clientHeight };
          }}
        >
          <div role="list" aria-label={t("lit.list")} style={{ height: `${total}px`, position: "relative" }}>
            {papers.slice(start, end).map((p, i) => {
              const title = paperTitle(p);
              return (
                <div key={p.id} role="listitem" tabIndex={-1} class={stacked.value ? "lit-paper stacked" : "lit-paper"} data-paper={p.id} style={{ top: `${tops[start + i]}px`, height: `${heights[start + i]}px` }}>
                  <div class="lit-paper-text">
                    <strong class="lit-paper-title">{title}</strong>
                    <span class="muted lit-paper-meta">
                      {p.authors && <span>{t("lit.authors", { value: p.authors })}</span>}
                      {p.journal && <span>{t("lit.journal", { value: p.journal })}</span>}
                      {p.doi && <span class="mono">{t("lit.doi", { value: p.doi })}</span>}
                    </span>
                    {replacedPapers(p).length > 0 && (
                      <span class="muted lit-paper-replaced" data-testid="replaced">
                        <span class="lit-replaced-label">{t("lit.replaced")}</span>
                        {replacedPapers(p).map((r) => (
                          <span key={r.id} class="lit-replaced" data-replaced={r.id}>
                            <span class="mono lit-replaced-name" title={r.name}>
                              {r.name}
                            </span>
                            <button type="button" data-action="restore" aria-label={t("lit.restoreNamed", { name: r.name })} onClick={() => void s.restorePaper(r.id, r.name)}>
                              {t("lit.restore")}
                            </button>
                          </span>
                        ))}
                      </span>
                    )}
                  </div>
                  <div class="lit-paper-actions">
                    <label class="check">
                      <input type="checkbox" name="locked" checked={p.locked} onChange={(e) => void s.setLocked(p, e.currentTarget.checked)} />
                      {t("lit.locked")}
                    </label>
                    <button type="button" data-action="open" aria-label={t("lit.openNamed", { title })} onClick={() => void s.open(p)}>
                      {t("lit.open")}
                    </button>
                    <button type="button" class="danger" data-action="delete" aria-label={t("lit.deleteNamed", { title })} onClick={() => (s.confirmDelete.value = p)}>
                      {t("lit.delete")}
                    </button>
                  </div>
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
