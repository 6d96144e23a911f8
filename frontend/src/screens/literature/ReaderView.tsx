// The open paper: its Markdown (OCR and model output, so rendered only through the sanitising
// Markdown component), its PDF through a preview ticket, and its notes. Headings, paragraphs
// and list items get stable block ids, which annotations record as their location.
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { Markdown } from "../../components/Markdown";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { blockIds, withoutFrontMatter } from "./logic";
import { paperTitle, type LiteratureState } from "./state";

const kBlockSelector = "h1, h2, h3, h4, h5, h6, p, li";

function markBlocks(root: HTMLElement): void {
  // A paragraph inside a list item belongs to the item's block.
  const blocks = [...root.querySelectorAll<HTMLElement>(kBlockSelector)].filter((el) => !(el.tagName === "P" && el.closest("li")));
  const ids = blockIds(blocks.map((el) => ({ kind: el.tagName.toLowerCase(), text: el.textContent ?? "" })));
  blocks.forEach((el, i) => (el.dataset.blockId = ids[i]));
}

// A block's own text, without a translation shown inside it.
function blockText(el: HTMLElement): string {
  let text = "";
  for (const n of el.childNodes) if (!(n instanceof HTMLElement && n.classList.contains("lit-block-translation"))) text += n.textContent ?? "";
  return text.trim();
}

// The blocks inside the text pane's visible area, in document order.
function visibleBlocks(root: HTMLElement): Array<{ id: string; kind: string; text: string; index: number }> {
  const view = root.getBoundingClientRect();
  const all = [...root.querySelectorAll<HTMLElement>("[data-block-id]")];
  const out: Array<{ id: string; kind: string; text: string; index: number }> = [];
  all.forEach((el, index) => {
    const r = el.getBoundingClientRect();
    const text = blockText(el);
    if (r.bottom > view.top && r.top < view.bottom && text) out.push({ id: el.dataset.blockId!, kind: el.tagName.toLowerCase(), text, index });
  });
  return out.slice(0, kMaxVisibleBlocks);
}

const kMaxVisibleBlocks = 40;

// Each translation goes under its block as plain text: it is model output.
function showBlockTranslations(root: HTMLElement, translations: Record<string, string>): void {
  for (const old of root.querySelectorAll(".lit-block-translation")) old.remove();
  for (const el of root.querySelectorAll<HTMLElement>("[data-block-id]")) {
    const text = translations[el.dataset.blockId ?? ""];
    if (!text) continue;
    const div = document.createElement("div");
    div.className = "lit-block-translation";
    div.lang = "zh-CN";
    div.textContent = text;
    if (el.tagName === "LI") el.append(div);
    else el.after(div);
  }
}

function selectionIn(root: HTMLElement): { text: string; location: string } | null {
  const sel = window.getSelection();
  if (!sel || sel.isCollapsed || sel.rangeCount === 0) return null;
  const text = sel.toString().trim();
  const anchor = sel.anchorNode;
  if (!text || !anchor || !root.contains(anchor)) return null;
  const el = anchor instanceof Element ? anchor : anchor.parentElement;
  return { text, location: el?.closest<HTMLElement>("[data-block-id]")?.dataset.blockId ?? "" };
}

function NoteEditor({ s }: { s: LiteratureState }) {
  const d = s.draft.value;
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => area.current?.focus(), [d?.id, d?.kind, d?.sourceText]);
  if (!d) return null;
  return (
    <form
      class="card lit-note-editor"
      onSubmit={(e) => {
        e.preventDefault();
        void s.saveNote();
      }}
    >
      {d.kind === "annotation" && (
        <blockquote class="lit-source">
          <span class="muted">{t("lit.annotationOf")}</span>
          {d.sourceText}
        </blockquote>
      )}
      <label>
        {t("lit.noteText")}
        <textarea ref={area} name="note" rows={5} value={d.markdown} onInput={(e) => (s.draft.value = { ...d, markdown: e.currentTarget.value })} />
      </label>
      <div class="row end">
        <button type="button" data-action="ai-draft" disabled={s.drafting.value} onClick={() => void s.draftWithAI()}>
          {s.drafting.value ? t("lit.drafting") : t("lit.aiDraft")}
        </button>
        <button type="button" onClick={() => (s.draft.value = null)}>
          {t("common.cancel")}
        </button>
        <button type="submit" class="primary">
          {t("lit.save")}
        </button>
      </div>
      <div class="row end">
        <StatusLine note={s.draftNote.value} id="literature-draft-status" />
        {s.draftNeedsModel.value && (
          <button
            type="button"
            class="subtle"
            data-action="draft-model-settings"
            onClick={async () => {
              await s.showDraftModelSettings();
              requestAnimationFrame(() => document.querySelector<HTMLElement>('[name="pipeline.markdownBaseUrl"]')?.focus());
            }}
          >
            {t("lit.draftModelSettings")}
          </button>
        )}
      </div>
    </form>
  );
}

export function ReaderView({ s }: { s: LiteratureState }) {
  const p = s.paper.value;
  const text = useRef<HTMLDivElement>(null);
  const markdown = withoutFrontMatter(p?.contentMarkdown ?? "") || p?.contentText || "";
  const tr = s.translation;
  const blockTranslations = tr.blocks.value;
  useLayoutEffect(() => {
    if (text.current) markBlocks(text.current);
  }, [markdown]);
  useLayoutEffect(() => {
    if (text.current) showBlockTranslations(text.current, blockTranslations);
  }, [markdown, blockTranslations]);
  if (!p) return <p class="muted">{t("lit.noPaper")}</p>;
  const title = paperTitle(p);
  const onSelect = () => {
    if (text.current) s.selection.value = selectionIn(text.current);
  };
  return (
    <article class="lit-reader" aria-labelledby="lit-reader-title">
      <div class="row">
        <h3 id="lit-reader-title" tabIndex={-1}>
          {title}
        </h3>
        <button type="button" class="subtle" onClick={() => s.closeReader()}>
          {t("lit.close")}
        </button>
      </div>
      <p class="muted lit-paper-meta">
        {p.authors && <span>{t("lit.authors", { value: p.authors })}</span>}
        {p.journal && <span>{t("lit.journal", { value: p.journal })}</span>}
        {p.doi && <span class="mono">{t("lit.doi", { value: p.doi })}</span>}
      </p>
      <StatusLine note={s.readerNote.value} id="literature-reader-status" />
      <div class="row lit-translate" role="group" aria-label={t("lit.translation")}>
        <button type="button" data-action="translate" disabled={tr.phase.value === "running"} onClick={() => void tr.translatePaper(false)}>
          {t("lit.translate")}
        </button>
        <button type="button" data-action="retranslate" disabled={tr.phase.value === "running"} onClick={() => void tr.translatePaper(true)}>
          {t("lit.retranslate")}
        </button>
        <button
          type="button"
          data-action="translate-blocks"
          disabled={tr.blocksBusy.value || !markdown}
          onClick={() => text.current && void tr.translateBlocks(visibleBlocks(text.current))}
        >
          {t("lit.translateBlocks")}
        </button>
        {tr.phase.value === "running" && (
          <span class="muted" role="status" data-testid="translation-progress">
            {tr.chunksTotal.value > 0 ? t("lit.translatingChunks", { done: tr.chunksDone.value, total: tr.chunksTotal.value }) : t("lit.translating")}
          </span>
        )}
      </div>
      <StatusLine note={tr.note.value} id="literature-translation-status" />
      <div class="lit-reader-panes">
        <section class="lit-text" aria-label={t("lit.text")}>
          {s.selection.value && (
            <button type="button" class="lit-annotate" data-action="annotate" onClick={() => s.annotateSelection()}>
              {t("lit.annotate")}
            </button>
          )}
          <div ref={text} class="lit-markdown" tabIndex={0} onMouseUp={onSelect} onKeyUp={onSelect}>
            {markdown ? <Markdown text={markdown} /> : <p class="muted">{t("lit.noText")}</p>}
          </div>
        </section>
        <section class="lit-pdf" aria-label={t("lit.pdf")}>
          {s.pdfURL.value ? <iframe class="lit-pdf-frame" src={s.pdfURL.value} title={t("lit.pdf")} /> : !p.filePath && <p class="muted">{t("lit.noPdf")}</p>}
        </section>
      </div>
      {tr.phase.value === "done" && (
        <section class="lit-translation" aria-labelledby="lit-translation-title">
          <h3 id="lit-translation-title">{t("lit.translation")}</h3>
          <div class="lit-markdown" tabIndex={0}>
            <Markdown text={withoutFrontMatter(tr.markdown.value)} />
          </div>
        </section>
      )}
      <section class="lit-notes" aria-labelledby="lit-notes-title">
        <div class="row">
          <h3 id="lit-notes-title">{t("lit.notes")}</h3>
          <button type="button" onClick={() => s.newNote()}>
            {t("lit.addNote")}
          </button>
        </div>
        <NoteEditor s={s} />
        {s.notes.value.length === 0 && <p class="muted">{t("lit.noNotes")}</p>}
        <ul class="lit-note-list">
          {s.notes.value.map((n) => (
            <li key={n.id} class="card lit-note" data-note={n.id} data-kind={n.kind || "note"}>
              {n.kind === "annotation" && n.sourceText && (
                <blockquote class="lit-source">
                  <span class="muted">{t("lit.annotationOf")}</span>
                  {n.sourceText}
                </blockquote>
              )}
              <Markdown text={n.markdown} />
              <div class="row end">
                <button type="button" data-action="edit-note" onClick={() => s.editNote(n)}>
                  {t("lit.editNote")}
                </button>
                <button type="button" class="danger" data-action="delete-note" onClick={() => void s.deleteNote(n)}>
                  {t("lit.deleteNote")}
                </button>
              </div>
            </li>
          ))}
        </ul>
      </section>
    </article>
  );
}
