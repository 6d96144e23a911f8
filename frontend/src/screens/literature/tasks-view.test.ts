// @vitest-environment jsdom
import { h, render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import type { LiteratureTask } from "../../api/generated";
import { chooseLang } from "../../i18n";
import { fakeApi, fakeEvents, manualTimers } from "../../testing/fakes";
import { LiteratureTasks } from "./tasks";
import { TasksView } from "./TasksView";

afterEach(() => chooseLang(""));

const task = (id: string, status: string, extra: Partial<LiteratureTask> = {}): LiteratureTask => ({
  id,
  type: "ingest",
  paperId: "",
  remoteId: "",
  title: "",
  source: "",
  target: "",
  status,
  stage: "ocr",
  currentStep: "ocr",
  progress: 10,
  fileName: `${id}.pdf`,
  fileHash: "",
  fileSize: 1,
  error: "",
  notifyOnDone: false,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  ...extra,
});

function rows(list: LiteratureTask[]): Map<string, HTMLElement> {
  const tasks = new LiteratureTasks({ api: fakeApi({}).api, subscribe: fakeEvents().on, timers: manualTimers().timers, reloadPapers: () => {}, listShowing: () => true });
  tasks.tasks.value = list;
  const root = document.createElement("div");
  render(h(TasksView, { tasks }), root);
  return new Map([...root.querySelectorAll<HTMLElement>("li[data-task]")].map((li) => [li.dataset.task!, li]));
}

describe("the task list", () => {
  it("shows a failed task's stopping step instead of a progress, and a running task's progress", () => {
    chooseLang("en");
    const steps = [
      { key: "queued", status: "done" },
      { key: "ocr", status: "failed" },
    ] as LiteratureTask["steps"];
    const shown = rows([
      task("failed", "failed", { steps, error: "ocr: refused" }),
      // No step marked failed: the step it was at.
      task("bare", "failed", { currentStep: "metadata", stage: "metadata" }),
      task("running", "running", { progress: 40 }),
    ]);
    for (const [id, step] of [["failed", "OCR"], ["bare", "Metadata"]]) {
      const li = shown.get(id)!;
      expect(li.querySelector(".lit-task-head")?.textContent).toContain(`Stopped at ${step}`);
      expect(li.textContent).not.toMatch(/\d+\s*%/);
      expect(li.querySelector("progress")).toBeNull();
    }
    const running = shown.get("running")!;
    expect(running.querySelector(".lit-task-head")?.textContent).toContain("40%");
    expect(running.querySelector("progress")?.getAttribute("value")).toBe("40");
  });

  it("gives a kept-out task's reason in the page's language, and any other error as the host wrote it", () => {
    const title = "Root growth of alpine sedges";
    const reasons = [
      [`文献库中已有同一文献的更完整版本，未重复入库；判断依据：本地文献「${title}」与此文件为同一文献，其正文包含此文件的正文`, `more complete version of this paper, “${title}”`],
      [`用户已锁定文献，无法再次识别；判断依据：本地文献「${title}」与此文件为同一文献且已被锁定`, `same paper as “${title}”, which you locked`],
      ["用户已锁定文献，无法再次识别；判断依据：通过文件散列值查找本地文献，散列值 ab12 已存在且文献被锁定", "this file (hash ab12)"],
    ];
    for (const [stored, english] of reasons) {
      chooseLang("en");
      let li = rows([task("kept", "skipped", { error: stored })]).get("kept")!;
      const shown = li.querySelector("[data-testid=task-error]")!.textContent!;
      expect(shown).toContain(english);
      expect(shown).not.toMatch(/[\u4e00-\u9fff]/);
      chooseLang("zh-CN");
      li = rows([task("kept", "skipped", { error: stored })]).get("kept")!;
      expect(li.querySelector("[data-testid=task-error]")!.textContent).toBe(stored);
    }
    chooseLang("en");
    const other = rows([task("failed", "failed", { error: "Vector store: status 503" })]).get("failed")!;
    expect(other.querySelector("[data-testid=task-error]")!.textContent).toBe("Vector store: status 503");
  });
});
