// The code panel beside the chat of a code session: the task's status and phase, the files
// read and changed, the last gate reason, the repository diff, the checkpoints (restored
// after a question in the page) and the verification runs.
import "./code.css";
import { useSignal } from "@preact/signals";
import { useModal } from "../../components/modal";
import type { CodeCheckpoint, VerificationRun } from "../../api/generated";
import { StatusLine } from "../../components/StatusLine";
import { currentLang, t } from "../../i18n";
import { isDeadline } from "../chat/terminal";
import { DiffView } from "./DiffView";
import { checkpointTypeLabel, phaseLabel, sourceLabel, statusLabel } from "./labels";
import { codePanel, newestFirst, restoreEffects, shownTaskState, type CodePanelState } from "./state";

function when(ms: number): string {
  return ms > 0 ? new Date(ms).toLocaleString(currentLang.value) : "";
}

function FileList(props: { title: string; files: readonly string[] | undefined; name: string }) {
  const files = props.files ?? [];
  return (
    <div class="code-files" data-files={props.name}>
      <h4>{props.title}</h4>
      {files.length === 0 ? (
        <p class="muted">{t("code.none")}</p>
      ) : (
        <ul>
          {files.map((f) => (
            <li key={f} class="mono">
              {f}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

// One command's result as repo_verify reports it; unknown fields are left out.
interface CommandResult {
  command?: string;
  exitCode?: number;
  timedOut?: boolean;
  blocked?: boolean;
  reason?: string;
  error?: string;
  durationMs?: number;
  stdout?: string;
  stderr?: string;
  stdoutTruncated?: boolean;
  stderrTruncated?: boolean;
}

function Output(props: { label: string; text?: string; truncated?: boolean }) {
  if (!props.text) return null;
  return (
    <details class="code-output">
      <summary>
        {props.label}
        {props.truncated ? ` (${t("code.verify.truncated")})` : ""}
      </summary>
      <pre class="mono">{props.text}</pre>
    </details>
  );
}

function Run({ run }: { run: VerificationRun }) {
  const results = (run.results ?? []) as CommandResult[];
  return (
    <li class={run.passed ? "code-run passed" : "code-run failed"} data-run={run.id}>
      <div class="row">
        <strong>{run.passed ? t("code.verify.passed") : t("code.verify.failed")}</strong>
        <span class="muted">{run.status}</span>
        {run.profileSource && <span class="muted">{sourceLabel(run.profileSource)}</span>}
        <span class="muted">{t("code.verify.duration", { ms: run.durationMs })}</span>
        <span class="muted">{when(run.createdAt)}</span>
      </div>
      {run.message && <p>{run.message}</p>}
      {(run.commands ?? []).length > 0 && results.length === 0 && (
        <ul>
          {run.commands.map((c, i) => (
            <li key={i} class="mono">
              {c}
            </li>
          ))}
        </ul>
      )}
      {results.length > 0 && (
        <ul class="code-commands">
          {results.map((r, i) => (
            <li key={i}>
              <code class="mono">{r.command ?? run.commands?.[i] ?? ""}</code>{" "}
              {r.blocked ? (
                // Refused before it ran: no exit code, no output, only the reason.
                <span class="code-flag" data-refused="true">{t("code.verify.blocked", { reason: r.reason ?? "" })}</span>
              ) : (
                <>
                  <span class="muted">{t("code.verify.exit", { code: r.exitCode ?? -1 })}</span>
                  {r.timedOut && <span class="code-flag">{t("code.verify.timedOut")}</span>}
                  {r.error && !(r.timedOut && isDeadline(r.error)) && <span class="code-flag">{r.error}</span>}
                  <Output label={t("code.verify.stdout")} text={r.stdout} truncated={r.stdoutTruncated} />
                  <Output label={t("code.verify.stderr")} text={r.stderr} truncated={r.stderrTruncated} />
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

// Restoring overwrites or deletes files, so the page asks first and names them.
function RestoreDialog(props: { checkpoint: CodeCheckpoint | null; onConfirm: () => void; onCancel: () => void }) {
  const ref = useModal(props.checkpoint !== null);
  const effects = props.checkpoint ? restoreEffects(props.checkpoint) : [];
  return (
    <dialog
      ref={ref}
      class="confirm restore-confirm"
      aria-labelledby="restore-title"
      onCancel={(e) => {
        e.preventDefault();
        props.onCancel();
      }}
    >
      <p id="restore-title">{t("code.restore.question")}</p>
      <ul>
        {effects.map((f) => (
          <li key={f.path} data-restore-file={f.path}>
            <span class="mono">{f.path}</span> — {f.deletes ? t("code.restore.deletes") : t("code.restore.overwrites")}
          </li>
        ))}
      </ul>
      <div class="row end">
        <button type="button" autofocus onClick={props.onCancel}>
          {t("common.cancel")}
        </button>
        <button type="button" class="danger" data-action="confirm-restore" onClick={props.onConfirm}>
          {t("code.restore.do")}
        </button>
      </div>
    </dialog>
  );
}

export function CodePanel({ state = codePanel }: { state?: CodePanelState }) {
  const asking = useSignal<CodeCheckpoint | null>(null);
  const task = state.task.value;
  const checkpoints = newestFirst(task?.checkpoints);
  const runs = newestFirst(task?.verificationRuns);
  const shown = task ? shownTaskState(task) : null;
  return (
    <aside class="code-panel" aria-labelledby="code-panel-title">
      <h2 id="code-panel-title" class="code-title">
        {t("code.title")}
      </h2>
      <StatusLine note={state.status.value} id="code-status" />
      <section class="code-section" aria-labelledby="code-task-title">
        <h3 id="code-task-title">{t("code.task")}</h3>
        {task && shown ? (
          <>
            <p class="code-state">
              <span data-task-status={shown.status}>{t("code.statusIs", { status: statusLabel(shown.status) })}</span>
              {shown.phase && <span data-task-phase={shown.phase}>{t("code.phaseIs", { phase: phaseLabel(shown.phase) })}</span>}
            </p>
            {task.lastGate && <p class="code-gate">{t("code.lastGate", { reason: task.lastGate })}</p>}
            <FileList title={t("code.changedFiles")} files={task.changedFiles} name="changed" />
            <FileList title={t("code.readFiles")} files={task.readFiles} name="read" />
          </>
        ) : (
          state.reading.value && <p class="muted">{t("common.loading")}</p>
        )}
      </section>
      <DiffView
        diff={state.diff.value}
        selected={state.selectedFile.value}
        loading={state.loadingDiff.value}
        onSelect={(p) => (state.selectedFile.value = p)}
        onRefresh={() => void state.refreshDiff()}
      />
      <section class="code-section" aria-labelledby="code-cp-title">
        <h3 id="code-cp-title">{t("code.checkpoints")}</h3>
        {checkpoints.length === 0 && <p class="muted">{t("code.none")}</p>}
        <ul class="code-checkpoints">
          {checkpoints.map((cp) => (
            <li key={cp.id} data-checkpoint={cp.id} data-type={cp.type}>
              <div class="row">
                <strong>{checkpointTypeLabel(cp.type)}</strong>
                {cp.type === "auto" && cp.reason && <span class="mono muted">{cp.reason}</span>}
                <span class="muted">{when(cp.createdAt)}</span>
                <button type="button" class="subtle" data-action="restore" disabled={state.restoring.value} onClick={() => (asking.value = cp)}>
                  {t("code.restore.button")}
                </button>
              </div>
              <ul>
                {(cp.files ?? []).map((f) => (
                  <li key={f.path}>
                    <span class="mono">{f.path}</span>
                    {f.missing && <span class="muted"> {t("code.checkpoint.created")}</span>}
                  </li>
                ))}
              </ul>
            </li>
          ))}
        </ul>
      </section>
      <section class="code-section" aria-labelledby="code-verify-title">
        <h3 id="code-verify-title">{t("code.verify.title")}</h3>
        {runs.length === 0 && <p class="muted">{t("code.none")}</p>}
        <ul class="code-runs">
          {runs.map((r) => (
            <Run key={r.id} run={r} />
          ))}
        </ul>
      </section>
      <RestoreDialog
        checkpoint={asking.value}
        onCancel={() => (asking.value = null)}
        onConfirm={() => {
          const cp = asking.value;
          asking.value = null;
          if (cp) void state.restore(cp.id);
        }}
      />
    </aside>
  );
}
