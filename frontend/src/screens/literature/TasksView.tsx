// Upload of PDFs (file input or drop) and the ingestion tasks with their seven steps.
import { useSignal } from "@preact/signals";
import { StatusLine } from "../../components/StatusLine";
import type { LiteratureTask } from "../../api/generated";
import { t, type TextKey } from "../../i18n";
import { kTaskSteps, shownTaskError, taskDeletable } from "./logic";
import type { LiteratureTasks } from "./tasks";

const kStepLabel: Record<string, TextKey> = {
  queued: "lit.step.queued",
  ocr: "lit.step.ocr",
  markdown: "lit.step.markdown",
  metadata: "lit.step.metadata",
  treeindex: "lit.step.treeindex",
  vector: "lit.step.vector",
  complete: "lit.step.complete",
};

const kStepState: Record<string, TextKey> = {
  pending: "lit.stepState.pending",
  running: "lit.stepState.running",
  done: "lit.stepState.done",
  failed: "lit.stepState.failed",
  skipped: "lit.stepState.skipped",
};

function stepsOf(task: LiteratureTask) {
  const byKey = new Map((task.steps ?? []).map((s) => [s.key, s]));
  return kTaskSteps.map((key) => ({ key, status: byKey.get(key)?.status ?? "pending" }));
}

// Where a failed task stopped: its failed step, else the step it was at ("" when unknown). A
// percentage would read as work still going on.
function stoppedAt(task: LiteratureTask): string {
  const failed = stepsOf(task).find((s) => s.status === "failed")?.key;
  if (failed) return failed;
  return [task.currentStep, task.stage].find((k) => k in kStepLabel) ?? "";
}

export function TasksView({ tasks }: { tasks: LiteratureTasks }) {
  const chosen = useSignal<File[]>([]);
  const over = useSignal(false);
  const list = tasks.tasks.value;
  const upload = async (files: File[]) => {
    await tasks.upload(files);
    chosen.value = [];
  };
  return (
    <section class="lit-tasks" aria-labelledby="lit-tasks-title">
      <h3 id="lit-tasks-title">{t("lit.upload")}</h3>
      <div
        class={over.value ? "lit-drop over" : "lit-drop"}
        onDragOver={(e) => {
          e.preventDefault();
          over.value = true;
        }}
        onDragLeave={() => (over.value = false)}
        onDrop={(e) => {
          e.preventDefault();
          over.value = false;
          void upload([...(e.dataTransfer?.files ?? [])]);
        }}
      >
        <label>
          {t("lit.pickFiles")}
          <input
            type="file"
            name="pdfs"
            accept="application/pdf,.pdf"
            multiple
            key={chosen.value.length === 0 ? "empty" : "chosen"}
            onChange={(e) => (chosen.value = [...(e.currentTarget.files ?? [])])}
          />
        </label>
        <span class="muted">{t("lit.dropHint")}</span>
        <button type="button" class="primary" disabled={tasks.uploading.value} onClick={() => void upload(chosen.value)}>
          {tasks.uploading.value ? t("lit.uploading") : t("lit.uploadButton")}
        </button>
      </div>
      <StatusLine note={tasks.note.value} id="literature-task-status" />
      {list.length > 0 && (
        <ul class="lit-task-list" aria-label={t("lit.tasks")}>
          {list.map((task) => {
            const stopped = task.status === "failed" ? stoppedAt(task) : null;
            return (
              <li key={task.id} data-task={task.id} data-status={task.status}>
                <div class="lit-task-head">
                  <strong class="lit-task-name">{task.fileName || task.title || task.id}</strong>
                  {stopped === null ? (
                    <span class="muted">{t("lit.taskProgress", { progress: task.progress })}</span>
                  ) : (
                    <span class="muted" data-stopped-at={stopped}>
                      {stopped ? t("lit.stoppedAt", { step: t(kStepLabel[stopped]) }) : t("lit.stopped")}
                    </span>
                  )}
                  {task.status === "failed" && (
                    <button type="button" data-action="retry" aria-label={t("lit.retryNamed", { name: task.fileName })} onClick={() => void tasks.retry(task)}>
                      {t("lit.retry")}
                    </button>
                  )}
                  {taskDeletable(task) && (
                    <button type="button" class="danger" data-action="delete-task" aria-label={t("lit.deleteTaskNamed", { name: task.fileName })} onClick={() => void tasks.remove(task)}>
                      {t("lit.delete")}
                    </button>
                  )}
                </div>
                {stopped === null && <progress max={100} value={Math.max(0, Math.min(100, task.progress))} aria-label={t("lit.taskProgressOf", { name: task.fileName })} />}
                <ol class="lit-steps">
                  {stepsOf(task).map((step) => (
                    <li key={step.key} data-step={step.key} data-state={step.status} class={`lit-step ${step.status}`}>
                      {t(kStepLabel[step.key])}
                      <span class="lit-step-state">{t(kStepState[step.status] ?? "lit.stepState.pending")}</span>
                    </li>
                  ))}
                </ol>
                {task.error && (
                  <p class="status error lit-task-error" data-testid="task-error">
                    {shownTaskError(task.error)}
                  </p>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
