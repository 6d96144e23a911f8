// Reading aids of the open paper: the whole paper's translation with its chunk progress, the
// translations of visible blocks as they arrive, and a note draft from the model. All of this
// is model output: the view shows it as text or through the sanitising Markdown component.
import { signal } from "@preact/signals";
import { call, errorText, on } from "../../api/client";
import type { LiteratureTranslationBlock, LiteratureTranslationEvent } from "../../api/generated";
import type { Note } from "../../timers";

// Each chunk of a saved translation starts with a comment naming its position, for aligning
// it with the source; the reader shows the text without them.
const kChunkMarker = /<!--\s*lit-trans-chunk:\d+\s*-->[ \t]*/g;

export function withoutChunkMarkers(markdown: string): string {
  return markdown.replace(kChunkMarker, "").trim();
}

export type TranslationPhase = "idle" | "running" | "done" | "failed";

export class ReaderTranslation {
  phase = signal<TranslationPhase>("idle");
  chunksDone = signal(0);
  chunksTotal = signal(0);
  markdown = signal("");
  note = signal<Note | null>(null);
  // Block id → its translation, for the open paper.
  blocks = signal<Record<string, string>>({});
  blocksBusy = signal(false);

  private paperId = "";
  private paperTask: string | null = null;
  // The host announces a task before its call returns; those events wait here for its id.
  private early: LiteratureTranslationEvent[] = [];
  private blockTasks = new Set<string>();
  // Tasks whose end arrived before their call returned.
  private ended = new Set<string>();

  constructor(
    private api: typeof call = call,
    private subscribe: typeof on = on,
  ) {}

  listen(): () => void {
    return this.subscribe("literature:translation", (ev) => ev && this.onEvent(ev));
  }

  // A new paper (or none) forgets everything shown for the last one.
  reset(paperId: string): void {
    this.paperId = paperId;
    this.paperTask = null;
    this.early = [];
    this.blockTasks.clear();
    this.ended.clear();
    this.phase.value = "idle";
    this.chunksDone.value = 0;
    this.chunksTotal.value = 0;
    this.markdown.value = "";
    this.note.value = null;
    this.blocks.value = {};
    this.blocksBusy.value = false;
  }

  onEvent(ev: LiteratureTranslationEvent): void {
    if (!this.paperId || ev.paperId !== this.paperId) return;
    if (ev.status === "block_completed" && ev.blockId) {
      this.blocks.value = { ...this.blocks.value, [ev.blockId]: ev.translation ?? "" };
      return;
    }
    if (ev.status === "completed" || ev.status === "failed") this.ended.add(ev.taskId);
    if (this.blockTasks.has(ev.taskId)) {
      if (ev.status === "completed" || ev.status === "failed") this.blocksBusy.value = false;
      if (ev.status === "failed") this.note.value = { text: ev.error ?? "", error: true };
      return;
    }
    if (this.phase.value !== "running") return;
    if (this.paperTask === null) {
      this.early.push(ev);
      return;
    }
    if (ev.taskId === this.paperTask) this.applyPaperEvent(ev);
  }

  private applyPaperEvent(ev: LiteratureTranslationEvent): void {
    if (ev.total > 0) this.chunksTotal.value = ev.total;
    switch (ev.status) {
      case "chunk_completed":
        this.chunksDone.value += 1;
        break;
      case "completed":
        this.markdown.value = withoutChunkMarkers(ev.markdown ?? "");
        this.phase.value = "done";
        break;
      case "failed":
        this.phase.value = "failed";
        this.note.value = { text: ev.error ?? "", error: true };
        break;
    }
  }

  async translatePaper(force: boolean): Promise<void> {
    const paperId = this.paperId;
    if (!paperId || this.phase.value === "running") return;
    this.phase.value = "running";
    this.paperTask = null;
    this.early = [];
    this.chunksDone.value = 0;
    this.chunksTotal.value = 0;
    this.note.value = null;
    try {
      const res = force ? await this.api("RetranslateLiteraturePaper", paperId) : await this.api("TranslateLiteraturePaper", paperId);
      if (paperId !== this.paperId) return;
      if (res?.cached) {
        this.markdown.value = withoutChunkMarkers(res.text);
        this.phase.value = "done";
        return;
      }
      this.paperTask = res?.taskId ?? "";
      const early = this.early;
      this.early = [];
      for (const ev of early) if (ev.taskId === this.paperTask) this.applyPaperEvent(ev);
    } catch (err) {
      if (paperId !== this.paperId) return;
      this.phase.value = "failed";
      this.note.value = { text: errorText(err), error: true };
    }
  }

  async translateBlocks(blocks: LiteratureTranslationBlock[], force = false): Promise<void> {
    const paperId = this.paperId;
    if (!paperId || blocks.length === 0) return;
    this.blocksBusy.value = true;
    try {
      const request = { paperId, blocks, force };
      const res = force ? await this.api("RetranslateLiteratureBlocks", request) : await this.api("TranslateLiteratureBlocks", request);
      if (paperId !== this.paperId) return;
      if (res?.cached) {
        const next = { ...this.blocks.value };
        for (const item of res.items ?? []) next[item.id] = item.translation;
        this.blocks.value = next;
        this.blocksBusy.value = false;
      } else if (res?.taskId) {
        this.blockTasks.add(res.taskId);
        if (this.ended.has(res.taskId)) this.blocksBusy.value = false;
      }
    } catch (err) {
      if (paperId !== this.paperId) return;
      this.blocksBusy.value = false;
      this.note.value = { text: errorText(err), error: true };
    }
  }
}
