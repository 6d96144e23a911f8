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
});
