import { describe, expect, it } from "vitest";
import { chooseLang } from "../../i18n";
import { fakeApi, fakeEvents, manualTimers, settle } from "../../testing/fakes";
import { bumpUnread, mergeTaskEvent, toBase64 } from "./logic";
import { LiteratureTasks, type UploadSource } from "./tasks";

const MiB = 1024 * 1024;

// A file whose declared size drives batching; its bytes are small so the test stays fast.
function file(name: string, size: number, bytes = new TextEncoder().encode(`%PDF-1.4 ${name}`)): UploadSource & { read: number } {
  const f = {
    name,
    size,
    type: name.endsWith(".pdf") ? "application/pdf" : "text/plain",
    read: 0,
    arrayBuffer: async () => {
      f.read++;
      return bytes.slice().buffer;
    },
  };
  return f;
}

const task = (id: string, status: string, extra: Record<string, unknown> = {}) => ({
  id,
  fileName: `${id}.pdf`,
  status,
  stage: "ocr",
  currentStep: "ocr",
  progress: 25,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  ...extra,
});

function setup(handlers: Record<string, (...args: any[]) => unknown> = {}, showing = false) {
  const fake = fakeApi({ ListLiteratureTasks: () => [], ...handlers });
  const events = fakeEvents();
  const clock = manualTimers();
  let papers = 0;
  let listShowing = showing;
  const s = new LiteratureTasks({
    api: fake.api,
    subscribe: events.on,
    timers: clock.timers,
    reloadPapers: () => papers++,
    listShowing: () => listShowing,
  });
  const off = s.listen();
  return { s, fake, events, clock, off, papers: () => papers, show: (v: boolean) => (listShowing = v) };
}

describe("upload", () => {
  it("refuses an empty choice or one without a PDF and sends nothing", async () => {
    chooseLang("zh-CN");
    const { s, fake } = setup();
    await s.upload([]);
    expect(s.note.value).toEqual({ text: "请选择至少 1 个 PDF 文件", error: true });
    s.note.value = null;
    await s.upload([file("notes.txt", 10)]);
    expect(s.note.value).toEqual({ text: "请选择至少 1 个 PDF 文件", error: true });
    expect(fake.named("UploadLiteraturePDFs")).toHaveLength(0);
  });

  it("sends the PDFs Base64-encoded in calls that fit a frame, names a file too large before sending", async () => {
    chooseLang("en");
    const { s, fake } = setup({
      UploadLiteraturePDFs: (uploads: Array<{ fileName: string }>) => uploads.map((u) => task(`t-${u.fileName}`, "pending", { fileName: u.fileName, progress: 0 })),
    });
    const huge = file("huge.pdf", 20 * MiB);
    const chosen = [file("a.pdf", 5 * MiB), file("b.pdf", 5 * MiB), huge, file("skip.txt", 1), file("c.pdf", 5 * MiB)];
    await s.upload(chosen);
    const calls = fake.named("UploadLiteraturePDFs").map(([u]) => (u as Array<{ fileName: string; fileBytesBase64: string }>));
    // 5 MiB each encodes to about 6.7 MiB: two fit a 16 MiB frame, the third needs a second call.
    expect(calls.map((c) => c.map((u) => u.fileName))).toEqual([["a.pdf", "b.pdf"], ["c.pdf"]]);
    expect(atob(calls[0][1].fileBytesBase64)).toBe("%PDF-1.4 b.pdf");
    expect(huge.read).toBe(0);
    expect(s.note.value?.error).toBe(true);
    expect(s.note.value?.text).toContain("huge.pdf");
    expect(s.note.value?.text).toContain("Files submitted: 3");
    expect(s.tasks.value.map((t) => t.id)).toEqual(["t-c.pdf", "t-b.pdf", "t-a.pdf"]);
    expect(s.uploading.value).toBe(false);
  });

  it("reports a refused call with what was already sent", async () => {
    chooseLang("en");
    let n = 0;
    const { s } = setup({
      UploadLiteraturePDFs: () => {
        if (++n === 2) throw new Error("literature service is not ready");
        return [];
      },
    });
    await s.upload([file("a.pdf", 9 * MiB), file("b.pdf", 9 * MiB)]);
    expect(s.note.value).toEqual({ text: "Files submitted: 1 literature service is not ready", error: true });
    expect(s.uploading.value).toBe(false);
  });
});

describe("task events", () => {
  it("keeps tasks live from events and paces reloads: tasks at most once per gap, papers only when a task ends", async () => {
    let stored = [task("x", "running")];
    const { s, fake, events, clock, papers } = setup({ ListLiteratureTasks: () => stored });
    // Before the screen has read its lists, events only update what is shown.
    events.emit("literature:task", task("early", "running"));
    expect(fake.named("ListLiteratureTasks")).toHaveLength(0);
    await s.loadTasks();
    expect(fake.named("ListLiteratureTasks")).toHaveLength(1);

    for (let p = 30; p <= 90; p += 10) events.emit("literature:task", task("x", "running", { progress: p, stage: "markdown" }));
    expect(s.tasks.value.find((t) => t.id === "x")?.progress).toBe(90);
    expect(fake.named("ListLiteratureTasks")).toHaveLength(2); // the first event at once
    expect(papers()).toBe(0);
    clock.fire();
    expect(fake.named("ListLiteratureTasks")).toHaveLength(3); // the rest folded into one
    clock.fire();
    expect(fake.named("ListLiteratureTasks")).toHaveLength(3);

    stored = [task("x", "failed", { progress: 55, error: "ocr: 502 Bad Gateway" })];
    events.emit("literature:task", stored[0]);
    expect(papers()).toBe(1);
    await settle();
    expect(s.tasks.value.find((t) => t.id === "x")).toMatchObject({ status: "failed", error: "ocr: 502 Bad Gateway" });
    // The notification copy of that end reloads papers again (paced) but leaves the task as it is.
    events.emit("literature:task", task("x", "notify_failed", { progress: 0 }));
    clock.fire();
    expect(papers()).toBe(2);
    expect(s.tasks.value.find((t) => t.id === "x")?.status).toBe("failed");
  });

  it("retries a failed task and puts a deleted one back when the delete is refused", async () => {
    const { s } = setup({
      RetryLiteratureTask: (id: string) => task(id, "pending", { progress: 0 }),
      DeleteLiteratureTask: () => {
        throw new Error("task is running");
      },
    });
    s.tasks.value = [task("a", "failed", { error: "boom" }), task("b", "completed")] as never;
    await s.retry(s.tasks.value[0]);
    expect(s.tasks.value[0]).toMatchObject({ id: "a", status: "pending", error: "" });
    await s.remove(s.tasks.value[1]);
    expect(s.tasks.value.map((t) => t.id)).toEqual(["a", "b"]);
    expect(s.note.value).toEqual({ text: "task is running", error: true });
  });
});

describe("a deleted task", () => {
  it("stays gone when a list read or an event from before the deletion arrives while it runs", async () => {
    let listed = [task("a", "completed"), task("b", "completed")];
    let finish = () => {};
    const { s, events, clock } = setup({
      ListLiteratureTasks: () => listed,
      DeleteLiteratureTask: () => new Promise<void>((r) => (finish = r)),
    });
    await s.loadTasks();
    const deleting = s.remove(s.tasks.value[0]);
    expect(s.tasks.value.map((t) => t.id)).toEqual(["b"]);
    // The runner's last store of "a" and the reload it causes, both before the host deleted it.
    events.emit("literature:task", task("a", "completed", { progress: 100 }));
    clock.fire();
    await settle();
    expect(s.tasks.value.map((t) => t.id)).toEqual(["b"]);
    finish();
    await deleting;
    listed = [task("b", "completed")];
    await s.loadTasks();
    expect(s.tasks.value.map((t) => t.id)).toEqual(["b"]);
    expect(s.note.value).toBeNull();
  });
});

describe("unread counter", () => {
  const notice = (scope: string) => ({ type: "message", data: { type: "system", level: "info", scope, title: "文献解析完成", content: "a.pdf", sent_at: "" } });

  it("counts literature task notices while the list is out of view, up to 99, and none while it shows", () => {
    const { s, events, show } = setup();
    events.emit("notification:event", notice("schedule"));
    expect(s.unread.value).toBe(0);
    events.emit("notification:event", notice("literature_task"));
    expect(s.unread.value).toBe(1);
    expect(s.note.value?.text).toBe("文献解析完成 · a.pdf");
    for (let i = 0; i < 150; i++) events.emit("notification:event", notice("literature_task"));
    expect(s.unread.value).toBe(99);
    s.markRead();
    show(true);
    events.emit("notification:event", notice("literature_task"));
    expect(s.unread.value).toBe(0);
  });

  it("shows a failed task's notice (level important or error) as an error, a finished one as a plain note", () => {
    const { s, events } = setup();
    for (const [level, error] of [["important", true], ["error", true], ["normal", false], ["info", false]] as const) {
      events.emit("notification:event", { type: "message", data: { type: "system", level, scope: "literature_task", title: "t", content: "a.pdf", sent_at: "" } });
      expect(s.note.value, level).toEqual({ text: "t · a.pdf", error });
    }
  });

  it("stops listening when disposed", () => {
    const { s, events, off } = setup();
    off();
    events.emit("notification:event", notice("literature_task"));
    expect(s.unread.value).toBe(0);
    expect(events.count()).toBe(0);
  });
});

describe("task helpers", () => {
  it("encodes bytes of any length as standard Base64", () => {
    for (const n of [0, 1, 2, 3, 0x8000 - 1, 0x8000, 0x8000 * 3 + 7]) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 31 + 7) & 0xff);
      let binary = "";
      for (const b of bytes) binary += String.fromCharCode(b);
      expect(toBase64(bytes)).toBe(btoa(binary));
    }
  });

  it("merges events: new tasks on top, notification copies change nothing, live fields replaced", () => {
    const list = [task("a", "running", { title: "kept" })];
    expect(mergeTaskEvent(list, task("b", "pending")).map((t) => t.id)).toEqual(["b", "a"]);
    expect(mergeTaskEvent(list, task("a", "notify_completed", { progress: 0 }))).toEqual(list);
    const done = mergeTaskEvent(list, task("a", "completed", { progress: 100, stage: "complete", finishedAt: "x" }))[0];
    expect(done).toMatchObject({ title: "kept", status: "completed", progress: 100, stage: "complete", finishedAt: "x", error: "" });
    expect(bumpUnread(98)).toBe(99);
    expect(bumpUnread(99)).toBe(99);
  });
});
