import { t } from "../i18n";
import { go } from "../screens/nav";
import { detailKey, explainError } from "./errors";
import { Icon } from "./Icon";

// A failure in plain words with its cause below and what to do about it. Without a known
// cause (the page did not see it happen) `fallback` says what is known. `provider` names the
// provider the failure concerns when its text does not.
export function FailureNote(props: { error: string; fallback?: string; onRetry?: () => void; retryDisabled?: boolean; here?: "settings"; provider?: string }) {
  // In Settings a failure is one of reading a server's model list (Connect, Fetch models).
  const e = props.error ? explainError(props.error, props.provider, props.here === "settings" ? "models" : "answer") : null;
  const detail = e ? t(detailKey(e, props.here), e.params) : "";
  return (
    <div class="failure" role="alert" data-kind={e?.kind ?? "unknown"}>
      <p class="failure-title">{e ? t(e.title) : props.fallback}</p>
      {e && <p class="failure-detail">{detail}</p>}
      {e && e.detail !== "error.raw" && e.raw && <p class="failure-raw mono">{t("error.cause", { error: e.raw })}</p>}
      <div class="row failure-actions">
        {props.here !== "settings" && (!e || e.action === "settings") && (
          <button type="button" data-action="open-settings" onClick={() => go("settings")}>
            <Icon name="settings" /> {t("error.openSettings")}
          </button>
        )}
        {props.onRetry && (
          <button type="button" data-action="retry" disabled={props.retryDisabled} onClick={props.onRetry}>
            <Icon name="retry" /> {t("error.retry")}
          </button>
        )}
      </div>
    </div>
  );
}
