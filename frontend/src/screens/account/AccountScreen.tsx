import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { StatusLine } from "../../components/StatusLine";
import { readableTime } from "../../components/when";
import { t } from "../../i18n";
import { notifications } from "./notifications";
import { account } from "./state";
import "../extensions/extensions.css";

function SignInForm() {
  const name = useSignal("");
  const password = useSignal("");
  return (
    <form
      class="card account-form"
      aria-labelledby="signin-title"
      aria-describedby="signin-note"
      onSubmit={async (e) => {
        e.preventDefault();
        if (await account.login(name.value, password.value)) password.value = "";
      }}
    >
      <h3 id="signin-title">{t("account.signIn")}</h3>
      {/* Said before the sign-in: the switch to the account's own folder makes the local
          providers, bots and sessions disappear from every screen. */}
      <p id="signin-note" class="notice" data-note="account-switch">
        {t("account.switchNote")}
      </p>
      {account.noKeyring.value && (
        <p class="notice" data-note="no-keyring">
          {t("account.noKeyring")}
        </p>
      )}
      <label>
        {t("account.account")}
        <input name="account" autocomplete="username" value={name.value} onInput={(e) => (name.value = e.currentTarget.value)} />
      </label>
      <label>
        {t("account.password")}
        <input name="password" type="password" autocomplete="current-password" value={password.value} onInput={(e) => (password.value = e.currentTarget.value)} />
      </label>
      <div class="row">
        <button type="submit" class="primary" data-action="sign-in" disabled={account.busy.value}>
          {t("account.signIn")}
        </button>
        <button type="button" data-action="norbrin-sign-in" onClick={() => void account.norbrinLogin()}>
          {t("account.norbrinSignIn")}
        </button>
      </div>
    </form>
  );
}

function NorbrinWaiting() {
  const n = account.norbrin.value;
  if (!n) return null;
  return (
    <div class="card" role="status">
      <p>{t(n.mode === "login" ? "account.norbrinWaiting" : "account.norbrinBinding")}</p>
      <p class="muted mono wrap">{n.url}</p>
      <button type="button" onClick={() => account.stopNorbrin()}>
        {t("common.cancel")}
      </button>
    </div>
  );
}

function UserCard() {
  const u = account.user.value!;
  const bound = (u.oauth_providers ?? []).includes("norbrin");
  return (
    <div class="card user-card" data-user={u.id}>
      <div class="row">
        {u.avatar && /^(https?:|data:image\/)/i.test(u.avatar) ? (
          <img class="avatar" src={u.avatar} alt="" referrerpolicy="no-referrer" />
        ) : (
          <span class="avatar icon" aria-hidden="true">
            {(u.nickname || u.username || "?").slice(0, 1)}
          </span>
        )}
        <div>
          <strong id="account-nickname">{u.nickname || u.username || u.email}</strong>
          <div class="muted">
            {u.email}
            {u.plan ? ` · ${t("account.plan", { plan: u.plan })}` : ""}
          </div>
        </div>
      </div>
      {account.warmingUp.value && (
        <p class="muted" role="status">
          {t("account.warming")}
        </p>
      )}
      <div class="row">
        {bound ? (
          <button type="button" data-action="norbrin-unbind" onClick={() => void account.norbrinUnbind()}>
            {t("account.norbrinUnbind")}
          </button>
        ) : (
          <button type="button" data-action="norbrin-bind" onClick={() => void account.norbrinBind()}>
            {t("account.norbrinBind")}
          </button>
        )}
        <button type="button" class="danger" data-action="sign-out" onClick={() => void account.logout({ text: t("account.signedOut"), error: false })}>
          {t("account.signOut")}
        </button>
      </div>
    </div>
  );
}

// Each reminder stays on screen, whatever screen is open, until it is dismissed.
export function ReminderToasts() {
  const items = notifications.reminders.value;
  if (!items.length) return null;
  return (
    <section class="reminders toasts" aria-label={t("notify.reminders")}>
      {items.map((r) => (
        <div key={`${r.id}|${r.remind_at}`} class={`card reminder level-${r.level}`} data-reminder={r.id} role="alert">
          <strong>{r.title}</strong>
          {r.content && r.content !== r.title && <p>{r.content}</p>}
          <p class="muted">{readableTime(r.start_time || r.remind_at)}</p>
          <button type="button" aria-label={t("notify.dismissOf", { title: r.title })} onClick={() => notifications.dismiss(r)}>
            {t("notify.dismiss")}
          </button>
        </div>
      ))}
    </section>
  );
}

function NotificationList() {
  const n = notifications;
  const pages = Math.max(1, Math.ceil(n.total.value / 20));
  return (
    <section class="card notifications" aria-labelledby="notify-title">
      <h3 id="notify-title">
        {t("notify.title")} <span class="badge" id="notify-unread">{t("notify.unread", { count: n.unread.value })}</span>
      </h3>
      <p class="muted">
        {t(n.connected.value ? "notify.connected" : "notify.disconnected")}
        {n.reminderCount.value > 0 ? ` · ${t("notify.reminderCount", { count: n.reminderCount.value })}` : ""}
      </p>
      <div class="row">
        <label>
          {t("notify.status")}
          <select name="notifyStatus" value={n.status.value} onChange={(e) => { n.status.value = e.currentTarget.value; void n.load(1); }}>
            <option value="">{t("notify.all")}</option>
            <option value="unread">{t("notify.unreadOnly")}</option>
            <option value="read">{t("notify.readOnly")}</option>
          </select>
        </label>
        <label>
          {t("notify.type")}
          <input name="notifyType" value={n.type.value} onChange={(e) => { n.type.value = e.currentTarget.value.trim(); void n.load(1); }} />
        </label>
        <button type="button" onClick={() => void Promise.all([n.refreshCount(), n.load()])}>
          {t("common.refresh")}
        </button>
        <button type="button" data-action="read-all" onClick={() => void n.markAllRead()}>
          {t("notify.readAll")}
        </button>
      </div>
      {n.list.value.length === 0 ? (
        <p class="muted">{t("notify.none")}</p>
      ) : (
        <ul class="notice-list">
          {n.list.value.map((x) => (
            <li key={x.id} class={x.read ? "notice" : "notice unread"} data-notice={x.id}>
              <strong>{x.title || x.type}</strong>
              {x.content && <p>{x.content}</p>}
              <span class="muted">{readableTime(x.time)}</span>
              {!x.read && x.id && (
                <button type="button" aria-label={t("notify.markReadOf", { title: x.title })} onClick={() => void n.markRead(x.id)}>
                  {t("notify.markRead")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <div class="row">
        <button type="button" disabled={n.page.value <= 1} onClick={() => void n.load(n.page.value - 1)}>
          {t("notify.prev")}
        </button>
        <span class="muted">{t("notify.page", { page: n.page.value, pages })}</span>
        <button type="button" disabled={n.page.value >= pages} onClick={() => void n.load(n.page.value + 1)}>
          {t("notify.next")}
        </button>
      </div>
      <h4>{t("notify.events")}</h4>
      {n.events.value.length === 0 ? (
        <p class="muted">{t("notify.noEvents")}</p>
      ) : (
        <ul class="event-list">
          {n.events.value.map((ev, i) => (
            <li key={i} data-event-type={ev.type}>
              <span class="muted mono">{ev.type}</span> {ev.text}
            </li>
          ))}
        </ul>
      )}
      <StatusLine note={n.note.value} />
    </section>
  );
}

export function AccountScreen() {
  useEffect(() => {
    if (account.user.value) void notifications.start();
  }, []);
  const signedIn = account.user.value !== null && !account.restoring.value;
  return (
    <section class="screen account" aria-labelledby="account-title">
      <h2 id="account-title" tabIndex={-1}>
        {t("account.title")}
      </h2>
      {account.restoring.value && <p class="muted" role="status">{t("account.restoring")}</p>}
      <StatusLine note={account.note.value} id="account-status" />
      {signedIn ? <UserCard /> : !account.restoring.value && <SignInForm />}
      <NorbrinWaiting />
      {signedIn && <NotificationList />}
    </section>
  );
}
