import type { ChatMessageStep } from "../../api/generated";
import { stepIntent } from "./markers";
import { t, type TextKey } from "../../i18n";
import type { ToolTimes } from "./live";
import { localTarget, timeline, toolPath, type ToolStatus } from "./steps";
import { terminalView } from "./terminal";
import { ToolTerminal } from "./ToolTerminal";
import { ScheduleCards } from "../schedules/ScheduleCards";

// Result texts are long (files, command output): the timeline shows their start.
const kResultChars = 2000;

const statusText: Record<ToolStatus, TextKey> = {
  running: "tool.running",
  ok: "tool.ok",
  failed: "tool.failed",
  unfinished: "tool.unfinished",
};

const phaseText: Record<string, TextKey> = {
  search: "phase.search",
  fetch: "phase.fetch",
  edit: "phase.edit",
  command: "phase.command",
  tool: "phase.tool",
};

export function formatDuration(ms: number): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} s`;
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)} min ${s % 60} s`;
}

export interface TimelineProps {
  steps: readonly ChatMessageStep[];
  running: boolean;
  times?: ToolTimes;
  outputPath: string;
  onPreview: (path: string) => void;
}

// A turn's steps: thinking folded, warnings, and one row per tool call with what it is for,
// its phase, how it went and how long it took.
export function Timeline(props: TimelineProps) {
  const items = timeline(props.steps, props.running);
  if (items.length === 0) return null;
  return (
    <ol class="timeline" aria-label={t("chat.timeline")}>
      {items.map((it) => {
        if (it.kind === "thinking")
          return (
            <li key={it.key} class="step thinking">
              <details>
                <summary>{t("chat.thinking")}</summary>
                <p class="pre">{it.content}</p>
              </details>
            </li>
          );
        if (it.kind === "toolFirst")
          return (
            <li key={it.key} class="step note muted" data-note="tool-first">
              {t("chat.toolFirstNote")}
            </li>
          );
        if (it.kind === "resultCut")
          return (
            <li key={it.key} class="step warning" role="note" data-note="result-cut">
              {t("chat.resultCut", { count: it.count })}
            </li>
          );
        if (it.kind === "warning")
          return (
            <li key={it.key} class="step warning" role="note">
              {it.content}
            </li>
          );
        const time = props.times?.get(it.callId);
        const took = time?.end;
        const target = localTarget(toolPath(it.params), props.outputPath);
        const term = it.status === "running" && !it.result ? null : terminalView(it.name, it.params, it.result);
        return (
          <li key={it.key} class={`step tool status-${it.status}`} data-tool={it.name} data-status={it.status}>
            <div class="tool-line">
              <span class="phase">{t(phaseText[it.phase] ?? "phase.tool")}</span>
              <span class="intent">{stepIntent(it.intent, it.name)}</span>
              <span class="tool-status">{t(statusText[it.status])}</span>
              {time && took !== undefined && <span class="duration mono">{formatDuration(took - time.start)}</span>}
              {target && (
                <button type="button" class="subtle" onClick={() => props.onPreview(target)}>
                  {t("chat.previewFile")}
                </button>
              )}
            </div>
            {term && <ToolTerminal view={term} />}
            {it.result && <ScheduleCards result={it.result} />}
            {(it.params || it.result) && (
              <details class="tool-detail">
                <summary>{term ? t("tool.raw") : t("chat.toolDetail", { name: it.name })}</summary>
                {it.params && <pre>{it.params}</pre>}
                {it.result && <pre>{it.result.length > kResultChars ? `${it.result.slice(0, kResultChars)}…` : it.result}</pre>}
              </details>
            )}
          </li>
        );
      })}
    </ol>
  );
}
