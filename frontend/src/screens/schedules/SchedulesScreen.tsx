import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { readableTime } from "../../components/when";
import { t } from "../../i18n";
import { account } from "../account/state";
import { go } from "../nav";
import { isDone, schedules, type ScheduleRow } from "./state";
import "../extensions/extensions.css";

export function SchedulesScreen() {
  const s = schedules;
  const deleting = useSignal<ScheduleRow | null>(null);
  const signedIn = account.user.value !== null;
  useEffect(() => {
    void s.load();
  }, [account.user.value?.id]);
  return (
    <section class="screen schedules" aria-labelledby="schedules-title">
      <h2 id="schedules-title" tabIndex={-1}>
        {t("schedules.title")}
      </h2>
      {!signedIn ? (
        <p class="muted">
          {t("schedules.signInFirst")}{" "}
          <button type="button" class="subtle" onClick={() => go("account")}>
            {t("account.signIn")}
          </button>
        </p>
      ) : (
        <>
          <form
            class="row"
            onSubmit={(e) => {
              e.preventDefault();
              void s.load();
            }}
          >
            <label>
              {t("schedules.from")}
              <input type="date" name="scheduleStart" value={s.start.value} onChange={(e) => (s.start.value = e.currentTarget.value)} />
            </label>
            <label>
              {t("schedules.to")}
              <input type="date" name="scheduleEnd" value={s.end.value} onChange={(e) => (s.end.value = e.currentTarget.value)} />
            </label>
            <button type="submit">{t("common.refresh")}</button>
          </form>
          <StatusLine note={s.note.value} id="schedules-status" />
          {s.loading.value && <p class="muted">{t("common.loading")}</p>}
          {!s.loading.value && s.list.value.length === 0 && <p class="muted">{t("schedules.none")}</p>}
          <ul class="schedule-list">
            {s.list.value.map((x) => (
              <li key={x.id} class={isDone(x) ? "card schedule done" : "card schedule"} data-schedule={x.id}>
                <strong>{x.title}</strong>
                <span class="muted">
                  {readableTime(x.start)}
                  {x.end ? ` – ${readableTime(x.end)}` : ""}
                  {x.priority ? ` · ${x.priority}` : ""}
                </span>
                {x.note && <p>{x.note}</p>}
                <div class="row">
                  {isDone(x) ? (
                    <button type="button" aria-label={t("schedules.reopenOf", { title: x.title })} onClick={() => void s.act("reopen", x)}>
                      {t("schedules.reopen")}
                    </button>
                  ) : (
                    <button type="button" aria-label={t("schedules.completeOf", { title: x.title })} onClick={() => void s.act("complete", x)}>
                      {t("schedules.complete")}
                    </button>
                  )}
                  <button type="button" class="danger" aria-label={t("schedules.deleteOf", { title: x.title })} onClick={() => (deleting.value = x)}>
                    {t("schedules.delete")}
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </>
      )}
      <ConfirmDialog
        open={deleting.value !== null}
        text={t("schedules.deleteConfirm", { title: deleting.value?.title ?? "" })}
        onCancel={() => (deleting.value = null)}
        onConfirm={() => {
          const x = deleting.value;
          deleting.value = null;
          if (x) void s.act("delete", x);
        }}
      />
    </section>
  );
}
