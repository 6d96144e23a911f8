// Uploads and the ingestion task list: PDFs sent in calls that fit the host's frame limit,
// tasks kept live from "literature:task", reloads paced by ReloadThrottle, and the unread
// counter of finished-task notices for the navigation entry.
import { signal } from "@preact/signals";
import { call, errorText, on } from "../../api/client";
import type { LiteraturePDFUpload, LiteraturePipelineTask, LiteratureTask } from "../../api/generated";
import { t } from "../../i18n";
import { browserTimers, type Note, type Timers } from "../../timers";
import { activeScreen } from "../nav";
import { literature } from "./state";
import { batchUploads, bumpUnread, isPdf, mergeTaskEvent, ReloadThrottle, toBase64 } from "./logic";

export const kTaskLimit = 100;

export interface UploadSource {
  name: string;
  size: number;
  type?: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export interface TaskDeps {
  api?: typeof call;
  subscribe?: typeof on;
  timers?: Timers;
  // Papers and statistics, reloaded when a task ends.
  reloadPapers: () => void;
  // Whether the task list is in front of the user; its notices then count as read.
  listShowing: () => boolean;
}

export class LiteratureTasks {
  tasks = signal<LiteratureTask[]>([]);
  loaded = signal(false);
  note = signal<Note | null>(null);
  uploading = signal(false);
  unread = signal(0);

  private api: typeof call;
  private subscribe: typeof on;
  private throttle: ReloadThrottle;
  // Tasks deleted here, or being deleted: a list read or an event that left the host before
  // the deletion must not bring them back (no later event would remove them again).
  private removed = new Set<string>();

  constructor(private deps: TaskDeps) {
    this.api = deps.api ?? call;
    this.subscribe = deps.subscribe ?? on;
    this.throttle = new ReloadThrottle(
      deps.timers ?? browserTimers,
      () => void this.loadTasks(),
      () => deps.reloadPapers(),
    );
  }

  listen(): () => void {
    const offs = [
      this.subscribe("literature:task", (ev) => {
        if (!ev || this.removed.has(ev.id)) return;
        this.tasks.value = mergeTaskEvent(this.tasks.value, ev as LiteraturePipelineTask as unknown as LiteratureTask);
        // Nothing to reload before the screen has read its lists once.
        if (this.loaded.value) this.throttle.onTaskEvent(ev.status);
      }),
      this.subscribe("notification:event", (ev) => {
        const data = (ev?.data ?? null) as { scope?: unknown; title?: unknown; content?: unknown; level?: unknown } | null;
        if (!data || data.scope !== "literature_task") return;
        // The application titles these notices in Chinese; the page says them in its language. The
        // host sends a failed task's notice at level "important".
        const failed = data.level === "important" || data.level === "error" || data.title === "文献处理失败";
        const title = data.title === "文献处理完成" ? t("lit.noticeDone") : data.title === "文献处理失败" ? t("lit.noticeFailed") : data.title;
        const text = [title, data.content].filter((x) => typeof x === "string" && x.trim()).join(" · ");
        this.note.value = { text, error: failed };
        if (!this.deps.listShowing()) this.unread.value = bumpUnread(this.unread.value);
      }),
    ];
    return () => {
      offs.forEach((off) => off());
      this.throttle.dispose();
    };
  }

  markRead(): void {
    this.unread.value = 0;
  }

  async loadTasks(): Promise<void> {
    try {
      const list = (await this.api("ListLiteratureTasks", kTaskLimit)) ?? [];
      this.tasks.value = this.removed.size === 0 ? list : list.filter((x) => !this.removed.has(x.id));
      this.loaded.value = true;
    } catch (err) {
      this.note.value = { text: errorText(err), error: true };
    }
  }

  // Sends the chosen PDFs; a file too large for any call is named and left out before anything
  // is sent, the others go in as many calls as their size needs.
  async upload(chosen: readonly UploadSource[]): Promise<void> {
    if (this.uploading.value) return;
    const files = chosen.filter(isPdf);
    if (files.length === 0) {
      this.note.value = { text: t("lit.pickPdf"), error: true };
      return;
    }
    const { batches, tooLarge } = batchUploads(files);
    const refused = tooLarge.length > 0 ? t("lit.tooLarge", { names: tooLarge.map((f) => f.name).join("、") }) : "";
    if (batches.length === 0) {
      this.note.value = { text: refused, error: true };
      return;
    }
    this.uploading.value = true;
    let sent = 0;
    try {
      for (const batch of batches) {
        const uploads: LiteraturePDFUpload[] = [];
        for (const f of batch) uploads.push({ fileName: f.name, fileBytesBase64: toBase64(new Uint8Array(await f.arrayBuffer())) });
        const made = (await this.api("UploadLiteraturePDFs", uploads)) ?? [];
        for (const task of made) this.tasks.value = mergeTaskEvent(this.tasks.value, task);
        sent += batch.length;
      }
      const done = t("lit.uploaded", { count: sent });
      this.note.value = { text: refused ? `${done} ${refused}` : done, error: refused !== "" };
    } catch (err) {
      const prefix = sent > 0 ? `${t("lit.uploaded", { count: sent })} ` : "";
      this.note.value = { text: `${prefix}${errorText(err)}`, error: true };
    } finally {
      this.uploading.value = false;
      if (this.loaded.value) void this.loadTasks();
    }
  }

  async retry(task: LiteratureTask): Promise<void> {
    try {
      const fresh = await this.api("RetryLiteratureTask", task.id);
      if (fresh) this.tasks.value = mergeTaskEvent(this.tasks.value, fresh);
      this.note.value = null;
    } catch (err) {
      this.note.value = { text: errorText(err), error: true };
    }
  }

  async remove(task: LiteratureTask): Promise<void> {
    const before = this.tasks.value;
    this.removed.add(task.id);
    this.tasks.value = before.filter((x) => x.id !== task.id);
    try {
      await this.api("DeleteLiteratureTask", task.id);
    } catch (err) {
      this.removed.delete(task.id);
      this.tasks.value = before;
      this.note.value = { text: errorText(err), error: true };
    }
  }
}

export const literatureTasks = new LiteratureTasks({
  reloadPapers: () => {
    if (literature.papersLoaded.value) void literature.loadPapers();
  },
  listShowing: () => activeScreen.value === "literature" && literature.tab.value === "papers",
});
