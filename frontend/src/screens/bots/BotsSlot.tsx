import { t } from "../../i18n";

// The bots screen's place in the layout, until the screen itself is built here.
export function BotsSlot() {
  return (
    <section class="screen slot" aria-labelledby="bots-title">
      <h2 id="bots-title" tabIndex={-1}>
        {t("nav.bots")}
      </h2>
      <p class="muted">{t("slot.bots")}</p>
    </section>
  );
}
