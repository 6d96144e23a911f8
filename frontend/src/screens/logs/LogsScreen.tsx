import { useEffect } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { kLogLimit, logLevels, logs } from "./state";

export function LogsScreen() {
  const s = logs;
  useEffect(() => {
    void s.load();
  }, []);
  const records = s.records.value;
  return (
    <section class="screen logs" aria-labelledby="logs-title">
      <h2 id="logs-title" tabIndex={-1}>
        {t("logs.title")}
      </h2>
      <div class="row">
        <label>
          {t("logs.date")}
          <select name="date" value={s.date.value} onChange={(e) => void s.choose({ date: e.currentTarget.value })}>
            {s.dates.value.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("logs.level")}
          <select name="level" value={s.level.value} onChange={(e) => void s.choose({ level: e.currentTarget.value })}>
            {logLevels.map((l) => (
              <option key={l} value={l}>
                {l || t("logs.all")}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void s.load()}>
          {t("common.refresh")}
        </button>
        <button type="button" class="danger" onClick={() => (s.confirming.value = true)}>
          {t("logs.clear")}
        </button>
      </div>
      <p class="muted">
        {t("logs.path")}
        <span class="mono">{s.path.value}</span>
      </p>
      <StatusLine note={s.status.value} />
      <p class="muted" aria-live="polite">
        {s.loaded.value && (records.length ? t("logs.count", { count: records.length, limit: kLogLimit }) : t("logs.empty"))}
      </p>
      <ol class="log-records" aria-label={t("logs.title")} tabIndex={0}>
        {records.map((r, i) => (
          <li key={`${i}:${r.raw.length}`} class={`lvl-${r.level || "none"}`}>
            <span class="time mono">{r.time}</span>
            <span class="level">{r.level}</span>
            <span class="message">{r.message}</span>
            {r.fields && <span class="fields mono">{r.fields}</span>}
          </li>
        ))}
      </ol>
      <ConfirmDialog open={s.confirming.value} text={t("logs.clearConfirm")} onCancel={() => (s.confirming.value = false)} onConfirm={() => void s.clear()} />
    </section>
  );
}
