import { t } from "../../i18n";

// The sessions screen's place in the layout, until the screen itself is built here.
export function SessionsSlot() {
  return (
    <section class="screen slot" aria-labelledby="sessions-title">
      <h2 id="sessions-title" tabIndex={-1}>
        {t("nav.sessions")}
      </h2>
      <p class="muted">{t("slot.sessions")}</p>
    </section>
  );
}
