// The local papers: statistics, then a list that keeps only the rows near the view in the
// document (a library holds hundreds of papers, each row with its own controls).
import { useSignal } from "@preact/signals";
import { t } from "../../i18n";
import { lineWindow } from "../code/diff";
import { paperTitle, replacedPapers, type LiteratureState } from "./state";

// Each row is laid out to this height so the window can be computed from the scroll offset;
// it leaves room for the line naming the copies a paper replaced.
const kRowHeight = 96;

export function PapersView({ s }: { s: LiteratureState }) {
  const view = useSignal({ top: 0, height: 600 });
  const papers = s.papers.value;
  const stats = s.stats.value;
  const [start, end] = lineWindow(papers.length, view.value.top, view.value.height, kRowHeight, 8);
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
            if (el && el.clientHeight && el.clientHeight !== view.value.height) view.value = { top: el.scrollTop, height: el.clientHeight };
          }}
        >
          <div role="list" aria-label={t("lit.list")} style={{ height: `${papers.length * kRowHeight}px`, position: "relative" }}>
            {papers.slice(start, end).map((p, i) => {
              const title = paperTitle(p);
              return (
                <div key={p.id} role="listitem" class="lit-paper" data-paper={p.id} style={{ top: `${(start + i) * kRowHeight}px`, height: `${kRowHeight}px` }}>
                  <div class="lit-paper-text">
                    <strong class="lit-paper-title">{title}</strong>
                    <span class="muted lit-paper-meta">
                      {p.authors && <span>{t("lit.authors", { value: p.authors })}</span>}
                      {p.journal && <span>{t("lit.journal", { value: p.journal })}</span>}
                      {p.doi && <span class="mono">{t("lit.doi", { value: p.doi })}</span>}
                    </span>
                    {replacedPapers(p).length > 0 && (
                      <span class="muted lit-paper-replaced" data-testid="replaced">
                        {t("lit.replaced")}
                        {replacedPapers(p).map((r) => (
                          <span key={r.id} class="lit-replaced" data-replaced={r.id}>
                            <span class="mono">{r.name}</span>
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
