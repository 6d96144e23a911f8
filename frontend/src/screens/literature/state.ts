// The literature screen's state: the local papers with their statistics, local and cloud
// search, the open paper with its PDF ticket and notes, and the library settings form.
import { signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import type { LiteratureConfig, LiteratureNote, LiteraturePaper, LiteratureSearchResult, LiteratureStats } from "../../api/generated";
import { t, type TextKey } from "../../i18n";
import type { Note } from "../../timers";
import { settingsForSave } from "./logic";
import { ReaderTranslation } from "./translation";

export type LiteratureTab = "papers" | "search" | "reader" | "settings";

// The host's answer for a paper list and for notes is bounded by these.
export const kPaperLimit = 200;
export const kNoteLimit = 200;
export const kOnlineLimit = 30;
export const kReaderSession = "literature-reader";

export interface NoteDraft {
  id?: string;
  markdown: string;
  kind: "note" | "annotation";
  sourceText: string;
  location: string;
}

export function paperTitle(p: { title: string; fileName: string }): string {
  return p.title.trim() || p.fileName.trim() || t("lit.untitled");
}

// The papers an upload of this one replaced, in the order it replaced them, each with the name
// it was listed under (its identifier when the replacement kept no name).
export function replacedPapers(p: LiteraturePaper): { id: string; name: string }[] {
  const m = (p.metadata ?? {}) as Record<string, unknown>;
  const ids = Array.isArray(m.deduplicatedPaperIds) ? m.deduplicatedPaperIds : [];
  const names = m.deduplicatedPaperNames && typeof m.deduplicatedPaperNames === "object" ? (m.deduplicatedPaperNames as Record<string, unknown>) : {};
  return ids
    .filter((id): id is string => typeof id === "string" && id.trim() !== "")
    .map((id) => {
      const name = names[id];
      return { id, name: typeof name === "string" && name.trim() ? name.trim() : id };
    });
}

export class LiteratureState {
  tab = signal<LiteratureTab>("papers");
  papers = signal<LiteraturePaper[]>([]);
  papersLoaded = signal(false);
  stats = signal<LiteratureStats | null>(null);
  status = signal<Note | null>(null);
  confirmDelete = signal<LiteraturePaper | null>(null);
  // A paper the list should show and focus once drawn (the one a Restore brought back).
  focusPaper = signal<string | null>(null);

  query = signal("");
  results = signal<LiteratureSearchResult[] | null>(null);
  onlineQuery = signal("");
  onlineResults = signal<LiteratureSearchResult[] | null>(null);
  remoteId = signal("");
  searchNote = signal<Note | null>(null);

  paper = signal<LiteraturePaper | null>(null);
  pdfURL = signal("");
  readerNote = signal<Note | null>(null);
  notes = signal<LiteratureNote[]>([]);
  draft = signal<NoteDraft | null>(null);
  selection = signal<{ text: string; location: string } | null>(null);
  drafting = signal(false);
  // The AI draft's last failure, shown beside its button; `draftNeedsModel` when the
  // library has no Markdown model to write it with.
  draftNote = signal<Note | null>(null);
  draftNeedsModel = signal(false);
  translation: ReaderTranslation;

  settings = signal<LiteratureConfig | null>(null);
  settingsNote = signal<Note | null>(null);
  saving = signal(false);

  private opened = 0;

  constructor(private api: typeof call = call) {
    this.translation = new ReaderTranslation(api);
  }

  private fail(err: unknown, fallback?: TextKey): Note {
    const text = errorText(err).trim();
    return { text: text || (fallback ? t(fallback) : ""), error: true };
  }

  async loadPapers(): Promise<void> {
    try {
      const [papers, stats] = await Promise.all([this.api("ListLiteraturePapers", "local", kPaperLimit), this.api("GetLiteratureStats")]);
      this.papers.value = papers ?? [];
      this.stats.value = stats;
      this.papersLoaded.value = true;
    } catch (err) {
      this.status.value = this.fail(err);
    }
  }

  async setLocked(p: LiteraturePaper, locked: boolean): Promise<void> {
    try {
      const saved = await this.api("SetLiteraturePaperLocked", p.id, locked);
      this.papers.value = this.papers.value.map((x) => (x.id === p.id ? { ...x, locked: saved?.locked ?? locked } : x));
      this.status.value = null;
    } catch (err) {
      this.status.value = this.fail(err);
    }
  }

  // The paper leaves the list at once; a refused delete puts it back where it was.
  async deletePaper(p: LiteraturePaper): Promise<void> {
    this.confirmDelete.value = null;
    const before = this.papers.value;
    const at = before.findIndex((x) => x.id === p.id);
    this.papers.value = before.filter((x) => x.id !== p.id);
    try {
      await this.api("DeleteLiteraturePaper", p.id);
      if (this.paper.value?.id === p.id) this.closeReader();
      this.status.value = { text: t("lit.deleted", { title: p.title || p.fileName }), error: false };
      void this.loadStats();
    } catch (err) {
      const now = this.papers.value.filter((x) => x.id !== p.id);
      now.splice(Math.min(Math.max(at, 0), now.length), 0, p);
      this.papers.value = now;
      this.status.value = this.fail(err);
    }
  }

  // Brings back a paper an upload replaced; the list is read again, since the paper returns
  // and the one that replaced it stops naming it.
  async restorePaper(id: string, name: string): Promise<void> {
    try {
      await this.api("RestoreLiteraturePaper", id);
      await this.loadPapers();
      this.status.value = { text: t("lit.restored", { name }), error: false };
      // Its Restore button went with the line that named it: the focus goes to the paper.
      this.focusPaper.value = id;
    } catch (err) {
      this.status.value = this.fail(err);
    }
  }

  async loadStats(): Promise<void> {
    try {
      this.stats.value = await this.api("GetLiteratureStats");
    } catch {
      // The counters keep their last values; the list is what matters here.
    }
  }

  async search(): Promise<void> {
    const query = this.query.value.trim();
    if (!query) {
      this.results.value = null;
      return;
    }
    try {
      this.results.value = (await this.api("SearchLiterature", { query, scope: "local" })) ?? [];
      this.searchNote.value = null;
    } catch (err) {
      this.searchNote.value = this.fail(err);
    }
  }

  async searchOnline(): Promise<void> {
    const query = this.onlineQuery.value.trim();
    if (!query) return;
    try {
      this.onlineResults.value = (await this.api("SearchLiterature", { query, scope: "online", limit: kOnlineLimit, remote: true })) ?? [];
      this.searchNote.value = null;
    } catch (err) {
      this.onlineResults.value = null;
      this.searchNote.value = this.fail(err);
    }
  }

  async download(remoteId: string): Promise<void> {
    const id = remoteId.trim();
    if (!id) return;
    try {
      const paper = await this.api("DownloadLiteratureFromOnline", id);
      this.searchNote.value = { text: t("lit.downloaded", { title: paper?.title || id }), error: false };
      void this.loadPapers();
    } catch (err) {
      this.searchNote.value = this.fail(err);
    }
  }

  // Opens a paper in the reader: its whole record, its notes and a ticket for its PDF.
  async open(p: LiteraturePaper): Promise<void> {
    const n = ++this.opened;
    this.paper.value = p;
    this.pdfURL.value = "";
    this.notes.value = [];
    this.draft.value = null;
    this.selection.value = null;
    this.readerNote.value = null;
    this.translation.reset(p.id);
    this.tab.value = "reader";
    try {
      const full = await this.api("GetLiteraturePaper", p.id);
      if (n !== this.opened) return;
      if (full) this.paper.value = full;
    } catch (err) {
      if (n === this.opened) this.readerNote.value = this.fail(err);
    }
    await Promise.all([this.loadNotes(n), this.loadPdf(n)]);
  }

  closeReader(): void {
    this.opened++;
    this.paper.value = null;
    this.pdfURL.value = "";
    this.notes.value = [];
    this.draft.value = null;
    this.translation.reset("");
    if (this.tab.value === "reader") this.tab.value = "papers";
  }

  private async loadPdf(n: number): Promise<void> {
    const path = this.paper.value?.filePath ?? "";
    if (!path) return;
    try {
      const ticket = await this.api("CreatePreviewTicket", { rawTarget: path, normalizedPath: "", kindHint: "", sessionID: kReaderSession });
      if (n === this.opened) this.pdfURL.value = ticket?.previewURL ?? "";
    } catch (err) {
      if (n === this.opened) this.readerNote.value = this.fail(err);
    }
  }

  private async loadNotes(n = this.opened): Promise<void> {
    const id = this.paper.value?.id;
    if (!id) return;
    try {
      const notes = (await this.api("ListLiteratureNotes", id, kNoteLimit)) ?? [];
      if (n === this.opened) this.notes.value = notes;
    } catch (err) {
      if (n === this.opened) this.readerNote.value = this.fail(err);
    }
  }

  newNote(): void {
    this.draft.value = { markdown: "", kind: "note", sourceText: "", location: "" };
  }

  editNote(note: LiteratureNote): void {
    this.draft.value = {
      id: note.id,
      markdown: note.markdown,
      kind: note.kind === "annotation" ? "annotation" : "note",
      sourceText: note.sourceText ?? "",
      location: note.location ?? "",
    };
  }

  annotateSelection(): void {
    const sel = this.selection.value;
    if (!sel) return;
    this.draft.value = { markdown: "", kind: "annotation", sourceText: sel.text, location: sel.location };
    this.selection.value = null;
  }

  // Adds the model's draft below what the editor holds, so nothing typed is lost (also what
  // was typed while the draft was being written); nothing is stored until the note is saved.
  async draftWithAI(): Promise<void> {
    const d = this.draft.value;
    const paperId = this.paper.value?.id;
    if (!d || !paperId || this.drafting.value) return;
    this.drafting.value = true;
    this.draftNote.value = null;
    this.draftNeedsModel.value = false;
    try {
      const res = await this.api("GenerateLiteratureNoteDraft", { paperId, note: d.markdown, selectedText: d.sourceText, location: d.location });
      // The editor may have closed or moved to another note meanwhile.
      const cur = this.draft.value;
      if (cur && cur.id === d.id && cur.sourceText === d.sourceText && this.paper.value?.id === paperId) this.draft.value = { ...cur, markdown: withDraft(cur.markdown, res?.text ?? "") };
    } catch (err) {
      const missing = errorText(err).includes("markdown llm is not configured");
      this.draftNeedsModel.value = missing;
      this.draftNote.value = missing ? { text: t("lit.draftNeedsModel"), error: true } : this.fail(err);
    } finally {
      this.drafting.value = false;
    }
  }

  async saveNote(): Promise<boolean> {
    const d = this.draft.value;
    const paperId = this.paper.value?.id;
    if (!d || !paperId) return false;
    if (!d.markdown.trim() && d.kind === "note") {
      this.readerNote.value = { text: t("lit.noteEmpty"), error: true };
      return false;
    }
    const input = { paperId, markdown: d.markdown, kind: d.kind, sourceText: d.sourceText, location: d.location };
    try {
      if (d.id) await this.api("UpdateLiteratureNote", { id: d.id, ...input });
      else await this.api("AddLiteratureNote", input);
      this.draft.value = null;
      this.readerNote.value = { text: t("lit.noteSaved"), error: false };
      await this.loadNotes();
      return true;
    } catch (err) {
      this.readerNote.value = this.fail(err);
      return false;
    }
  }

  async deleteNote(note: LiteratureNote): Promise<void> {
    const before = this.notes.value;
    this.notes.value = before.filter((x) => x.id !== note.id);
    try {
      await this.api("DeleteLiteratureNote", note.id);
      this.readerNote.value = { text: t("lit.noteDeleted"), error: false };
    } catch (err) {
      this.notes.value = before;
      this.readerNote.value = this.fail(err);
    }
  }

  // The library settings, where the Markdown model the AI draft needs is set; the note being
  // written stays for the return to the reader.
  async showDraftModelSettings(): Promise<void> {
    this.tab.value = "settings";
    await this.loadSettings();
  }

  async loadSettings(): Promise<void> {
    try {
      this.settings.value = await this.api("GetLiteratureIndexSettings");
      this.settingsNote.value = null;
    } catch (err) {
      this.settingsNote.value = this.fail(err, "lit.settingsLoadFailed");
    }
  }

  async saveSettings(): Promise<void> {
    const form = this.settings.value;
    if (!form || this.saving.value) return;
    this.saving.value = true;
    // An earlier save's confirmation is not this one's.
    this.settingsNote.value = null;
    try {
      // The host answers with the section as stored, keys blank again.
      this.settings.value = await this.api("SaveLiteratureIndexSettings", settingsForSave(form));
      this.settingsNote.value = { text: t("lit.settingsSaved"), error: false };
    } catch (err) {
      this.settingsNote.value = this.fail(err, "lit.settingsSaveFailed");
    } finally {
      this.saving.value = false;
    }
  }
}

export const literature = new LiteratureState();

// The note text with a model draft placed after it, a blank line between the two.
export function withDraft(typed: string, draft: string): string {
  const text = draft.trim();
  if (!text) return typed;
  const kept = typed.trimEnd();
  return kept ? `${kept}\n\n${text}` : text;
}
