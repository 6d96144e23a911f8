import { useSignal } from "@preact/signals";
import { t } from "../../i18n";
import { folded, type TerminalView } from "./terminal";
import { formatDuration } from "./Timeline";

function Output(props: { text: string; stream: "stdout" | "stderr" }) {
  const all = useSignal(false);
  if (!props.text) return null;
  const { shown, hidden } = all.value ? { shown: props.text, hidden: 0 } : folded(props.text);
  return (
    <div class={`term-out term-${props.stream}`}>
      <span class="term-label">{props.stream === "stdout" ? t("tool.stdout") : t("tool.stderr")}</span>
      <pre>{shown}</pre>
      {hidden > 0 && (
        <button type="button" class="subtle" data-action="show-all" onClick={() => (all.value = true)}>
          {t("tool.showAll", { count: hidden })}
        </button>
      )}
    </div>
  );
}

function Command({ text }: { text: string }) {
  return (
    <code class="term-command">
      <span aria-hidden="true">$ </span>
      {text}
    </code>
  );
}

// A command the security level refused: it never ran, so it has no exit code or output.
function Refused({ view }: { view: TerminalView }) {
  const { reason, category } = view.refused!;
  return (
    <div class="terminal" data-refused="true">
      <div class="term-head">
        {view.command && <Command text={view.command} />}
        <span class="term-badge bad">{t("tool.refused")}</span>
      </div>
      <p class="term-error">{t("tool.refusedWhy", { reason: category ? `${reason} (${category})` : reason })}</p>
    </div>
  );
}

// A command step: the command as typed, its output as text, and how it ended.
export function ToolTerminal({ view }: { view: TerminalView }) {
  if (view.refused) return <Refused view={view} />;
  const code = view.exitCode;
  const ended = code !== undefined || view.timedOut;
  const good = ended && code === 0 && !view.timedOut;
  const badge = [
    view.timedOut ? t("tool.timedOut") : code !== undefined ? t("tool.exitCode", { code }) : view.status,
    view.durationMs !== undefined ? formatDuration(view.durationMs) : "",
  ].filter(Boolean);
  return (
    <div class="terminal">
      <div class="term-head">
        {view.command && <Command text={view.command} />}
        {badge.length > 0 && <span class={`term-badge ${good ? "ok" : ended ? "bad" : ""}`} data-exit={code ?? ""}>{badge.join(" · ")}</span>}
      </div>
      <Output text={view.stdout} stream="stdout" />
      <Output text={view.stderr} stream="stderr" />
      {view.timedOut && <p class="term-error">{t("tool.timedOutNote")}</p>}
      {view.error && !view.stderr.includes(view.error) && <p class="term-error">{view.error}</p>}
    </div>
  );
}
