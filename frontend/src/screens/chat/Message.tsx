import { useSignal } from "@preact/signals";
import { memo } from "preact/compat";
import type { ChatMessageRecord } from "../../api/generated";
import { Markdown } from "../../components/Markdown";
import { StreamingMarkdown } from "../../components/StreamingMarkdown";
import { copyText, kCopiedMs } from "../../components/clipboard";
import { FailureNote } from "../../components/FailureNote";
import { splitStopped } from "./markers";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { partLabel } from "./attachments";
import type { LiveTurn, ToolTimes } from "./live";
import { formatDuration, Timeline } from "./Timeline";

// What a message's buttons do; one object for the whole list, so messages that did not
// change are not rendered again.
export interface MessageActions {
  deleteFrom: (id: string) => void;
  resend: (id: string) => void;
  // Sends an unanswered message again.
  retry: (id: string) => void;
  edit: (id: string) => void;
  preview: (path: string) => void;
}

function timeText(ms: number): string {
  if (!ms) return "";
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function Reasoning({ text }: { text: string }) {
  if (!text.trim()) return null;
  return (
    <details class="reasoning">
      <summary>{t("chat.reasoning")}</summary>
      <p class="pre">{text}</p>
    </details>
  );
}

// Copies a message's text as it was written (Markdown), and says so for a moment.
function CopyButton({ text }: { text: string }) {
  const done = useSignal<"" | "ok" | "failed">("");
  return (
    <button
      type="button"
      class="subtle"
      data-action="copy-message"
      title={t("chat.copyMessageOf")}
      onClick={() =>
        void copyText(text).then((ok) => {
          done.value = ok ? "ok" : "failed";
          window.setTimeout(() => (done.value = ""), kCopiedMs);
        })
      }
    >
      <Icon name={done.value === "ok" ? "check" : "copy"} /> {done.value === "ok" ? t("chat.copied") : done.value === "failed" ? t("chat.copyFailed") : t("chat.copyMessage")}
    </button>
  );
}

export const MessageView = memo(function MessageView(props: {
  m: ChatMessageRecord;
  times?: ToolTimes;
  outputPath: string;
  actions: MessageActions;
  busy: boolean;
  // For a user message no answer followed: why its turn failed ("" when not known).
  failure?: string;
}) {
  const { m, actions } = props;
  const user = m.role === "user";
  const facts = [
    user ? t("chat.you") : m.model || t("chat.assistant"),
    timeText(m.timestamp),
    m.durationMs ? formatDuration(m.durationMs) : "",
    m.tokensUsed ? t("chat.tokens", { count: m.tokensUsed }) : "",
  ].filter(Boolean);
  return (
    <article class={`msg ${user ? "user" : "assistant"}${props.failure !== undefined ? " failed" : ""}`} data-id={m.id} aria-label={facts.join(" · ")}>
      <header class="msg-head muted">{facts.join(" · ")}</header>
      {user ? (
        <>
          {m.content && <p class="pre">{m.content}</p>}
          {m.parts?.some((p) => p.type !== "text") ? (
            <ul class="parts">
              {m.parts.filter((p) => p.type !== "text").map((p, i) => (
                <li key={i} class="chip">
                  {partLabel(p, t("chat.image"), t("chat.file"))}
                </li>
              ))}
            </ul>
          ) : null}
          {props.failure !== undefined && (
            <FailureNote error={props.failure} fallback={t("error.unanswered")} onRetry={() => actions.retry(m.id)} retryDisabled={props.busy} />
          )}
        </>
      ) : (
        <>
          <Reasoning text={m.reasoningContent ?? ""} />
          {m.steps?.length ? (
            <Timeline steps={m.steps} running={false} times={props.times} outputPath={props.outputPath} onPreview={actions.preview} />
          ) : null}
          <ReplyText content={m.content} />
        </>
      )}
      <div class="msg-actions">
        <CopyButton text={m.content} />
        {user && (
          <button type="button" class="subtle" data-action="edit" disabled={props.busy} onClick={() => actions.edit(m.id)}>
            <Icon name="edit" /> {t("chat.edit")}
          </button>
        )}
        <button type="button" class="subtle" disabled={props.busy} onClick={() => actions.resend(m.id)}>
          {user ? t("chat.resend") : t("chat.regenerate")}
        </button>
        <button type="button" class="subtle danger" onClick={() => actions.deleteFrom(m.id)}>
          {t("chat.deleteFrom")}
        </button>
      </div>
    </article>
  );
});

// The running turn's message; only this component follows the turn's events.
export function LiveMessage(props: { live: LiveTurn; outputPath: string; actions: MessageActions }) {
  const { live } = props;
  const phase = live.phase.value;
  const waiting = live.running && !live.content.value;
  return (
    <article class={`msg assistant live phase-${phase}`} data-id={live.id} aria-busy={live.running}>
      <header class="msg-head muted">{[live.model || t("chat.assistant"), timeText(live.startedAt)].filter(Boolean).join(" · ")}</header>
      <Reasoning text={live.reasoning.value} />
      <Timeline steps={live.steps.value} running={live.running} times={live.toolTimes} outputPath={props.outputPath} onPreview={props.actions.preview} />
      <StreamingMarkdown text={live.content} />
      <p class="live-state muted" role="status" aria-live="polite">
        {waiting ? t("chat.working") : phase === "stopping" ? t("chat.stopping") : phase === "stopped" ? t("chat.stopped") : ""}
      </p>
      {phase === "failed" && <FailureNote error={live.error.value} />}
    </article>
  );
}

// A reply; the mark a stopped turn stored after it is shown as a badge in the page's language.
function ReplyText({ content }: { content: string }) {
  const { text, stopped } = splitStopped(content);
  return (
    <>
      <Markdown text={text} />
      {stopped && (
        <p class="badge stopped" data-marker="stopped">
          {t("chat.stopped")}
        </p>
      )}
    </>
  );
}
