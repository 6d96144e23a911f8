import { FailureNote } from "../../components/FailureNote";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { partLabel } from "./attachments";
import type { Unsent } from "./state";

// A message the page took that has not reached the application: on its way (waiting for its
// session or for the model to connect), or not sent, with Retry and Edit (back to the field).
export function UnsentMessage(props: { u: Unsent; onRetry: () => void; onEdit: () => void; busy: boolean }) {
  const { u } = props;
  return (
    <article class={`msg user unsent${u.waiting ? " waiting" : " failed"}`} data-unsent={u.waiting ? "waiting" : "failed"} aria-label={t("chat.you")}>
      <header class="msg-head muted">{t("chat.you")}</header>
      {u.m.text && <p class="pre">{u.m.text}</p>}
      {u.m.parts.some((p) => p.type !== "text") && (
        <ul class="parts">
          {u.m.parts.filter((p) => p.type !== "text").map((p, i) => (
            <li key={i} class="chip">
              {partLabel(p, t("chat.image"), t("chat.file"))}
            </li>
          ))}
        </ul>
      )}
      {u.waiting ? (
        <p class="muted" role="status">
          {t("chat.unsentWaiting")}
        </p>
      ) : (
        <>
          <FailureNote error={u.error} fallback={t("chat.unsentFailed")} onRetry={props.onRetry} retryDisabled={props.busy} />
          <div class="msg-actions">
            <button type="button" class="subtle" data-action="unsent-edit" onClick={props.onEdit}>
              <Icon name="edit" /> {t("chat.edit")}
            </button>
          </div>
        </>
      )}
    </article>
  );
}
