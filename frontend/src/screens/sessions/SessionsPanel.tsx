import { useSignal } from "@preact/signals";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { StatusLine } from "../../components/StatusLine";
import { t } from "../../i18n";
import { shownBotName, shownSessionTitle } from "../../i18n/stored";
import { bots } from "../bots/state";
import type { ChatNavigator } from "../chat/navigator";
import { sessions, streamKey, type SortKey } from "./state";
import { Icon } from "../../components/Icon";
import { codeProjects } from "../code/projects";
import { sessionSubtitle } from "../chat/markers";
import { focusComposer } from "../chat/composer-focus";
import { narrowOpen } from "../../layout/narrow";

// One session in the list: opened with its button; renamed in place, its name locked or
// unlocked, or deleted after a confirmation.
function SessionRow(props: { id: string; nav: ChatNavigator; onDelete: (id: string) => void }) {
  const s = sessions.raw.value.find((x) => x.id === props.id);
  const editing = useSignal<string | null>(null);
  if (!s) return null;
  const active = sessions.activeId.value === s.id;
  const running = sessions.streaming.value.has(streamKey(s.bot_id, s.id));
  const title = shownSessionTitle(s.title) || t("sessions.untitled");
  const finishRename = async (save: boolean) => {
    const text = editing.value;
    editing.value = null;
    if (save && text !== null && text.trim() !== s.title && text.trim() !== shownSessionTitle(s.title)) await sessions.rename(s.id, text);
  };
  return (
    <li class={active ? "session active" : "session"} data-session={s.id}>
      {editing.value !== null ? (
        <input
          name="sessionTitle"
          aria-label={t("sessions.rename")}
          value={editing.value}
          ref={(el) => el?.focus()}
          onInput={(e) => (editing.value = e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void finishRename(true);
            if (e.key === "Escape") {
              e.preventDefault();
              void finishRename(false);
            }
          }}
          onBlur={() => void finishRename(true)}
        />
      ) : (
        <button type="button" class="session-open" aria-current={active ? "true" : undefined} onClick={() => {
            // Keys typed next are that session's: on the list a space would press this again.
            // A folded panel open over the page gives way to the field it moves to.
            narrowOpen.value = false;
            focusComposer();
            void props.nav.openSession(s.bot_id, s);
          }}>
          <span class="session-name">{title}</span>
          {running && <span class="dot" aria-label={t("sessions.running")} title={t("sessions.running")} />}
          {s.desc && <span class="muted session-desc">{sessionSubtitle(s.desc)}</span>}
        </button>
      )}
      <div class="session-actions">
        <button
          type="button"
          class="subtle"
          disabled={s.name_locked}
          title={s.name_locked ? t("sessions.lockedHint") : undefined}
          aria-label={t("sessions.renameOf", { title })}
          onClick={() => (editing.value = shownSessionTitle(s.title))}
        >
          <Icon name="edit" />
        </button>
        <button
          type="button"
          class="subtle"
          aria-pressed={s.name_locked}
          aria-label={t("sessions.lockOf", { title })}
          title={s.name_locked ? t("sessions.unlock") : t("sessions.lock")}
          onClick={() => void sessions.setLocked(s.id, !s.name_locked)}
        >
          <Icon name={s.name_locked ? "lock" : "unlock"} />
        </button>
        <button type="button" class="subtle danger" aria-label={t("sessions.deleteOf", { title })} onClick={() => props.onDelete(s.id)}>
          <Icon name="trash" />
        </button>
      </div>
    </li>
  );
}

// The bot chooser (special assistants apart from the user's bots) and the chosen bot's
// sessions, newest first.
export function SessionsPanel({ nav }: { nav: ChatNavigator }) {
  const deleting = useSignal("");
  const botId = sessions.botId.value;
  return (
    <section class="sessions-panel" aria-labelledby="sessions-title">
      <h2 id="sessions-title" class="visually-hidden">
        {t("nav.sessions")}
      </h2>
      <label>
        {t("sessions.bot")}
        <select name="bot" value={botId} onChange={(e) => void nav.selectBot(e.currentTarget.value)}>
          {!botId && <option value="">{t("sessions.chooseBot")}</option>}
          {bots.specials.value.length > 0 && (
            <optgroup label={t("bots.specials")}>
              {bots.specials.value.map((b) => (
                <option key={b.id} value={b.id}>
                  {`${b.icon} ${shownBotName(b.id, b.name)}`.trim()}
                </option>
              ))}
            </optgroup>
          )}
          {codeProjects.list.value.length > 0 && (
            <optgroup label={t("code.projects.title")}>
              {codeProjects.list.value.map((p) => (
                <option key={p.id} value={p.id}>
                  {`${p.icon ?? ""} ${p.name}`.trim()}
                </option>
              ))}
            </optgroup>
          )}
          {bots.bots.value.length > 0 && (
            <optgroup label={t("bots.mine")}>
              {bots.bots.value.map((b) => (
                <option key={b.id} value={b.id}>
                  {`${b.icon} ${shownBotName(b.id, b.name)}`.trim()}
                </option>
              ))}
            </optgroup>
          )}
        </select>
      </label>
      <div class="row">
        <button
          type="button"
          class="primary"
          data-action="new-session"
          disabled={!botId}
          onClick={() => {
            // The first message is typed next: the message field takes the focus at once (the
            // button would take every space as another press).
            focusComposer();
            void nav.typedAhead(() => nav.newSession());
          }}
        >
          {t("sessions.new")}
        </button>
        <label>
          {t("sessions.sort")}
          <select name="sessionSort" value={sessions.sortBy.value} disabled={!botId} onChange={(e) => void sessions.setSort(e.currentTarget.value as SortKey)}>
            <option value="created">{t("sessions.sortCreated")}</option>
            <option value="updated">{t("sessions.sortUpdated")}</option>
          </select>
        </label>
      </div>
      <StatusLine note={sessions.status.value} />
      {botId && sessions.loaded.value && sessions.list.value.length === 0 && <p class="muted">{t("sessions.none")}</p>}
      <ul class="session-list" aria-label={t("sessions.list")}>
        {sessions.list.value.map((s) => (
          <SessionRow key={s.id} id={s.id} nav={nav} onDelete={(id) => (deleting.value = id)} />
        ))}
      </ul>
      <ConfirmDialog
        open={deleting.value !== ""}
        text={t("sessions.deleteConfirm")}
        onCancel={() => (deleting.value = "")}
        onConfirm={() => {
          const id = deleting.value;
          deleting.value = "";
          void nav.deleteSession(id);
        }}
      />
    </section>
  );
}
