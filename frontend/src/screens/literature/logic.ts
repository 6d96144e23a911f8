// The literature screen's rules that need no page: reload pacing for task events, upload
// batching under the host's frame limit, which tasks may be deleted, block ids of a paper's
// text, and the settings form's own clean-up before a save.
import type { LiteratureConfig } from "../../api/generated";
import { t } from "../../i18n";
import type { Timers } from "../../timers";

// ---- Reloads driven by task events ----------------------------------------------------

// Statuses after which a task changes nothing more; only these can add or change papers.
const kEndStatuses = new Set(["completed", "failed", "skipped", "notify_completed", "notify_failed"]);

export function isTaskEnd(status: string): boolean {
  return kEndStatuses.has(status);
}

// One ingestion sends about twenty task events and every paper list carries whole papers,
// so events are folded: the task list is reloaded at most once per `gapMs` (the first event
// at once, the rest in one trailing reload), and papers with statistics only after an event
// that ends a task, paced the same way.
export class ReloadThrottle {
  private tasks: Pacer;
  private papers: Pacer;

  constructor(timers: Timers, reloadTasks: () => void, reloadPapers: () => void, gapMs = 500) {
    this.tasks = new Pacer(timers, reloadTasks, gapMs);
    this.papers = new Pacer(timers, reloadPapers, gapMs);
  }

  onTaskEvent(status: string): void {
    this.tasks.request();
    if (isTaskEnd(status)) this.papers.request();
  }

  dispose(): void {
    this.tasks.dispose();
    this.papers.dispose();
  }
}

// Runs `fn` at once when it has not run within `gapMs`, else once at the end of the gap.
class Pacer {
  private busyUntilTimer: unknown = null;
  private pending = false;

  constructor(
    private timers: Timers,
    private fn: () => void,
    private gapMs: number,
  ) {}

  request(): void {
    if (this.busyUntilTimer !== null) {
      this.pending = true;
      return;
    }
    this.run();
  }

  private run(): void {
    this.pending = false;
    this.fn();
    this.busyUntilTimer = this.timers.schedule(() => {
      this.busyUntilTimer = null;
      if (this.pending) this.run();
    }, this.gapMs);
  }

  dispose(): void {
    if (this.busyUntilTimer !== null) this.timers.cancel(this.busyUntilTimer);
    this.busyUntilTimer = null;
    this.pending = false;
  }
}

// ---- Upload batching ---------------------------------------------------------------------

// The host refuses frames over 16 MiB; the envelope (method, ids, names, JSON quoting) gets a
// generous allowance so a batch never lands right at the edge.
export const kFrameLimit = 16 * 1024 * 1024;
const kEnvelopeAllowance = 64 * 1024;
const kPerFileAllowance = 1024;
// The host takes at most this many files in one upload call.
export const kFilesPerCall = 20;

export interface SizedFile {
  name: string;
  size: number;
}

export function base64Length(bytes: number): number {
  return 4 * Math.ceil(bytes / 3);
}

function encodedCost(f: SizedFile): number {
  return base64Length(f.size) + 2 * f.name.length + kPerFileAllowance;
}

// Splits the chosen files into upload calls that each fit one frame, keeping their order;
// a file that cannot fit even alone is returned apart so the page can name it before sending.
export function batchUploads<F extends SizedFile>(files: readonly F[], frameLimit = kFrameLimit): { batches: F[][]; tooLarge: F[] } {
  const budget = frameLimit - kEnvelopeAllowance;
  const batches: F[][] = [];
  const tooLarge: F[] = [];
  let current: F[] = [];
  let used = 0;
  for (const f of files) {
    const cost = encodedCost(f);
    if (cost > budget) {
      tooLarge.push(f);
      continue;
    }
    if (current.length > 0 && (used + cost > budget || current.length >= kFilesPerCall)) {
      batches.push(current);
      current = [];
      used = 0;
    }
    current.push(f);
    used += cost;
  }
  if (current.length > 0) batches.push(current);
  return { batches, tooLarge };
}

// ---- Which tasks may be deleted ----------------------------------------------------------

// A running task is never offered for deletion: only one that finished, by its end time or
// by a final status (the host's own words and the Chinese ones older tasks carry).
const kDeletableStatuses = new Set(["completed", "failed", "skipped", "完成", "失败"]);

export function taskDeletable(task: { status?: string; finishedAt?: string | null }): boolean {
  if (task.finishedAt && task.finishedAt.trim() !== "") return true;
  return kDeletableStatuses.has(task.status ?? "");
}

// Why the host kept an upload out, as it stores it (in Chinese, whatever the page's language):
// the page says it in its own language. Any other text is shown as it is.
const kKeptOut: [RegExp, "lit.keptOut.locked" | "lit.keptOut.fuller" | "lit.keptOut.lockedFile"][] = [
  [/^用户已锁定文献，无法再次识别；判断依据：本地文献「([\s\S]*)」与此文件为同一文献且已被锁定$/, "lit.keptOut.locked"],
  [/^文献库中已有同一文献的更完整版本，未重复入库；判断依据：本地文献「([\s\S]*)」与此文件为同一文献，其正文包含此文件的正文$/, "lit.keptOut.fuller"],
  [/^用户已锁定文献，无法再次识别；判断依据：通过文件散列值查找本地文献，散列值 (\S+) 已存在且文献被锁定$/, "lit.keptOut.lockedFile"],
];

export function shownTaskError(error: string): string {
  for (const [pattern, key] of kKeptOut) {
    const m = pattern.exec(error.trim());
    if (m) return t(key, key === "lit.keptOut.lockedFile" ? { hash: m[1] } : { title: m[1] });
  }
  return error;
}

// ---- Rows of unequal heights ----------------------------------------------------------------

// The rows to draw of a list whose rows have the given heights: those meeting the view, with
// `overscan` more on each side, and each row's top.
export function rowWindow(heights: number[], scrollTop: number, viewHeight: number, overscan = 8): { start: number; end: number; tops: number[] } {
  const tops: number[] = [];
  let y = 0;
  for (const h of heights) {
    tops.push(y);
    y += h;
  }
  if (heights.length === 0) return { start: 0, end: 0, tops };
  const top = Math.max(0, scrollTop);
  const bottom = top + Math.max(0, viewHeight);
  let first = tops.findIndex((t0, i) => t0 + heights[i] > top);
  if (first < 0) first = heights.length - 1;
  let last = first;
  while (last < heights.length && tops[last] < bottom) last++;
  return { start: Math.max(0, first - overscan), end: Math.min(heights.length, Math.max(last, first + 1) + overscan), tops };
}

// ---- Block ids ---------------------------------------------------------------------------

export interface Block {
  kind: string;
  text: string;
}

// FNV-1a over the UTF-16 code units: short, fast and the same in every browser.
function fnv1a(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(36);
}

// Ids of a paper's visible blocks, made from each block's kind and normalised text, so that
// a block keeps its id when the paper is shown again or text elsewhere changes; repeats of
// the same block get a running suffix in order of appearance.
export function blockIds(blocks: readonly Block[]): string[] {
  const seen = new Map<string, number>();
  return blocks.map((b) => {
    const base = `${b.kind}-${fnv1a(b.text.replace(/\s+/g, " ").trim())}`;
    const n = (seen.get(base) ?? 0) + 1;
    seen.set(base, n);
    return n === 1 ? base : `${base}-${n}`;
  });
}

// Ingested papers start with a YAML front matter (title, authors, DOI…) that the reader
// already shows above the text; as Markdown it would render as rules and a run-on paragraph.
// Only a block that opens the text, is closed, and starts with a "key:" line counts: a
// leading "---" before prose is a thematic break and stays.
const kFrontMatter = /^\uFEFF?---[ \t]*\r?\n([\s\S]*?\r?\n)?(?:---|\.\.\.)[ \t]*(?:\r?\n|$)/;
const kYamlKey = /^\s*[A-Za-z_][\w-]*[ \t]*:/;

export function withoutFrontMatter(markdown: string): string {
  const m = kFrontMatter.exec(markdown);
  if (!m || (m[1] !== undefined && !kYamlKey.test(m[1]))) return markdown;
  return markdown.slice(m[0].length).replace(/^\s+/, "");
}

// ---- The settings form -------------------------------------------------------------------

// The built-in values the form may fill a blank field with; addresses are the deployment's
// and are left to the host, which fills a blank one itself.
const kBuiltInNames = {
  embeddingModel: "RAG_based_Brevinor",
  llmModel: "deepseek-v4-flash",
  markdownModel: "deepseek-v4-flash",
  translationModel: "qwen2.5-7b-instruct",
  protocol: "openai",
};

const blank = (s: string | undefined) => !s || s.trim() === "";
const orDefault = (s: string, d: string) => (blank(s) ? d : s.trim());

// A key field left blank keeps the stored key, which the page only knows by its reference.
function hasKey(key: string, ref: string | undefined): boolean {
  return !blank(key) || !blank(ref);
}

export function clampConcurrency(n: number): number {
  if (!Number.isFinite(n)) return 10;
  return Math.min(10, Math.max(1, Math.trunc(n)));
}

export function settingsForSave(c: LiteratureConfig): LiteratureConfig {
  const treeIndex = {
    ...c.treeIndex,
    llmBaseUrl: c.treeIndex.llmBaseUrl.trim(),
    llmModel: orDefault(c.treeIndex.llmModel, kBuiltInNames.llmModel),
  };
  treeIndex.enableLLM = !treeIndex.disabled && !blank(treeIndex.llmBaseUrl) && hasKey(treeIndex.llmApiKey, treeIndex.llmApiKeyRef) && !blank(treeIndex.llmModel);
  return {
    vector: { ...c.vector, embeddingBaseUrl: c.vector.embeddingBaseUrl.trim(), embeddingModel: orDefault(c.vector.embeddingModel, kBuiltInNames.embeddingModel) },
    treeIndex,
    pipeline: {
      ...c.pipeline,
      ocrUrl: c.pipeline.ocrUrl.trim(),
      markdownBaseUrl: c.pipeline.markdownBaseUrl.trim(),
      markdownModel: orDefault(c.pipeline.markdownModel, kBuiltInNames.markdownModel),
    },
    translation: {
      ...c.translation,
      baseUrl: c.translation.baseUrl.trim(),
      model: orDefault(c.translation.model, kBuiltInNames.translationModel),
      protocol: orDefault(c.translation.protocol, kBuiltInNames.protocol),
      maxConcurrency: clampConcurrency(c.translation.maxConcurrency),
    },
  };
}

// ---- Uploads and the task list -------------------------------------------------------------

// The seven steps of every ingestion task, in order; a task that has not reported its steps
// yet is shown with all of them pending.
export const kTaskSteps = ["queued", "ocr", "markdown", "metadata", "treeindex", "vector", "complete"] as const;

// Dropped files may be anything; only PDFs go to the host.
export function isPdf(f: { name: string; type?: string }): boolean {
  return f.type === "application/pdf" || /\.pdf$/i.test(f.name);
}

// Base64 of the bytes, built in slices: one String.fromCharCode over a whole paper would
// exceed the engine's argument limit.
export function toBase64(bytes: Uint8Array): string {
  const kSlice = 0x8000;
  let binary = "";
  for (let i = 0; i < bytes.length; i += kSlice) binary += String.fromCharCode(...bytes.subarray(i, i + kSlice));
  return btoa(binary);
}

export interface TaskView {
  id: string;
  fileName: string;
  status: string;
  stage: string;
  progress: number;
  steps?: Array<{ key: string; label: string; status: string; progress: number; error?: string }>;
  error?: string;
  finishedAt?: string;
  createdAt: string;
}

// Folds one task event into the shown list: a known task takes the event's live fields, a new
// one goes to the top. The notification copies repeat an end already shown and change nothing.
export function mergeTaskEvent<T extends TaskView>(list: readonly T[], ev: TaskView): T[] {
  if (ev.status === "notify_completed" || ev.status === "notify_failed") return [...list];
  const live = {
    status: ev.status,
    stage: ev.stage,
    progress: ev.progress,
    steps: ev.steps,
    error: ev.error ?? "",
    finishedAt: ev.finishedAt,
  };
  const at = list.findIndex((t) => t.id === ev.id);
  if (at < 0) return [{ ...(ev as T), ...live }, ...list];
  const next = [...list];
  next[at] = { ...list[at], ...live };
  return next;
}

export const kUnreadCap = 99;

export function bumpUnread(n: number): number {
  return Math.min(kUnreadCap, n + 1);
}
