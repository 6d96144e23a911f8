import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { memo } from "preact/compat";
import type { ChatMessageRecord } from "../../api/generated";
import { Markdown } from "../../components/Markdown";
import { StreamingMarkdown } from "../../components/StreamingMarkdown";
import { copyText, kCopiedMs } from "../../components/clipboard";
import { FailureNote } from "../../components/FailureNote";
import { isInterrupted, splitCut, splitLengthLimited, splitStopped } from "./markers";
import { Icon } from "../../components/Icon";
import { t, type TextKey } from "../../i18n";
import { partLabel } from "./attachments";
import { leftOut, pictureURL } from "./history";
import type { LiveTurn, ToolTimes } from "./live";
import { fallbackNotice, fallbackWhy, turnChecks } from "./notices";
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
  // Shows a picture the message holds (its part `index`).
  openPicture: (m: ChatMessageRecord, index: number) => void;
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

// Said on the answer itself: the user's text went to a model they did not pick, and why.
function FallbackNote({ calls }: { calls: ChatMessageRecord["modelCalls"] }) {
  const n = fallbackNotice(calls);
  if (!n) return null;
  const reason = fallbackWhy(n);
  const why = reason ? t(reason.title, reason.params) : "";
  return (
    <div class="answer-note warn" role="note" data-note="fallback">
      <p>
        <Icon name="alert" /> {n.chosen ? t("chat.fallbackFrom", { used: n.used, chosen: n.chosen }) : t("chat.fallbackUsed", { used: n.used })}
        {why && ` ${t("chat.fallbackWhy", { why })}`}
      </p>
      {reason?.raw && <p class="mono muted">{reason.raw}</p>}
    </div>
  );
}

// A failed verification or the code gate's finding, said under the final answer so that an
// answer claiming success does not stand alone.
function ChecksNote({ steps }: { steps: ChatMessageRecord["steps"] }) {
  const c = turnChecks(steps);
  if (!c.verificationFailed && !c.gate) return null;
  return (
    <div class="answer-note danger" role="note" data-note="checks">
      {c.verificationFailed && <p data-check="verification">{t("chat.verificationFailed")}</p>}
      {c.gate && (
        <p data-check="gate" data-gate={c.gate}>
          {t(gateText[c.gate] ?? "chat.gateOther")}
        </p>
      )}
    </div>
  );
}

const gateText: Record<string, TextKey> = {
  empty_final_answer: "chat.gateEmpty",
  missing_repo_execution: "chat.gateNotExecuted",
  completion_without_execution: "chat.gateNotExecuted",
  verification_claim_without_result: "chat.gateUnverifiedClaim",
  failed_verification_claimed_riskless: "chat.gateFailedClaimed",
  failed_verification_claimed_complete: "chat.gateFailedClaimed",
  missing_required_verification: "chat.gateNotVerified",
};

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
              {m.parts.map((p, i) => {
                if (p.type === "text") return null;
                const label = partLabel(p, t("chat.image"), t("chat.file"));
                // A picture opens, whether it came with the page or was left out of it.
                const picture = p.type.startsWith("image") && (leftOut(p) || pictureURL(p) !== null);
                return (
                  <li key={i} class="chip">
                    {picture ? (
                      <button type="button" data-action="open-picture" title={t("chat.openPhoto", { name: label })} onClick={() => actions.openPicture(m, i)}>
                        {label}
                      </button>
                    ) : (
                      label
                    )}
                  </li>
                );
              })}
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
          <FallbackNote calls={m.modelCalls} />
          <ReplyText content={m.content} />
          <ChecksNote steps={m.steps} />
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
        {waiting ? <Waiting since={live.startedAt} /> : phase === "stopping" ? t("chat.stopping") : phase === "stopped" ? t("chat.stopped") : ""}
      </p>
      {phase === "failed" && <FailureNote error={live.error.value} />}
    </article>
  );
}

// A reply; the mark a stopped turn stored after it, the mark after the part of an answer whose
// turn failed, the mark of an answer ended by the length limit, or the answer stored for a
// turn a crash cut off, is shown as a badge in the page's language.
function ReplyText({ content }: { content: string }) {
  if (isInterrupted(content)) {
    return (
      <p class="badge stopped" data-marker="interrupted">
        {t("chat.interrupted")}
      </p>
    );
  }
  const cut = splitCut(content);
  const limited = splitLengthLimited(cut.text);
  const { text, stopped } = splitStopped(limited.text);
  return (
    <>
      <Markdown text={text} />
      {limited.limited && (
        <p class="badge stopped" data-marker="length">
          {t("chat.lengthLimited")}
        </p>
      )}
      {stopped && (
        <p class="badge stopped" data-marker="stopped">
          {t("chat.stopped")}
        </p>
      )}
      {cut.cut && (
        <p class="badge stopped" data-marker="cut">
          {t("chat.cut")}
        </p>
      )}
    </>
  );
}

// "Working…" with the time since the turn started, so a server that sends nothing is seen
// to keep the turn waiting; it ticks once a second while shown.
function Waiting({ since }: { since: number }) {
  const now = useSignal(Date.now());
  useEffect(() => {
    const id = setInterval(() => (now.value = Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  const elapsed = Math.max(0, now.value - since);
  return (
    <span data-waiting>
      {t("chat.working")} <span class="mono" data-elapsed>{waitedText(elapsed)}</span>
    </span>
  );
}

// Whole seconds, then minutes and seconds: a wait is read at a glance.
export function waitedText(ms: number): string {
  const s = Math.floor(Math.max(0, ms) / 1000);
  return s < 60 ? t("chat.waitedSeconds", { s }) : t("chat.waitedMinutes", { m: Math.floor(s / 60), s: s % 60 });
}
