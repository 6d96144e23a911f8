import { t } from "../../i18n";

// The chat screen's place in the layout, until the screen itself is built here.
export function ChatSlot() {
  return (
    <section class="screen slot" aria-labelledby="chat-title">
      <h2 id="chat-title" tabIndex={-1}>
        {t("nav.chat")}
      </h2>
      <p class="muted">{t("slot.chat")}</p>
    </section>
  );
}
