import { t, type TextKey } from "../../i18n";
import { scheduleCards, type CardPayload } from "./cards";

const actionText: Record<string, TextKey> = {
  create: "card.create",
  update: "card.update",
  delete: "card.delete",
  complete: "card.complete",
  reopen: "card.reopen",
  share: "card.share",
  view: "card.view",
};

function Card({ p, action }: { p: CardPayload; action?: string }) {
  return (
    <div class="card schedule-card" data-schedule-card={p.schedule_id ?? ""}>
      {action && <span class="pill">{actionText[action] ? t(actionText[action]) : action}</span>}
      <strong>{p.title || t("card.untitled")}</strong>
      <span class="muted">{[p.date, p.time, p.priority, p.status].filter(Boolean).join(" · ")}</span>
      {p.note && <p>{p.note}</p>}
    </div>
  );
}

// The schedule cards of a tool result, when it has any; the texts are model and cloud data
// and are rendered as text.
export function ScheduleCards({ result }: { result: string }) {
  const cards = scheduleCards(result);
  if (!cards.length) return null;
  return (
    <div class="schedule-cards">
      {cards.map((c, i) =>
        c.kind === "conflict" ? (
          <div key={i} class="card schedule-card conflict" role="note">
            <strong class="error">{t("card.conflict")}</strong>
            {c.error && <p>{c.error}</p>}
          </div>
        ) : c.kind === "group" ? (
          <div key={i} class="schedule-group" aria-label={t("card.group", { count: c.items.length })}>
            {c.items.map((p, j) => (
              <Card key={j} p={p} />
            ))}
          </div>
        ) : (
          <Card key={i} p={c.payload} action={c.action} />
        ),
      )}
    </div>
  );
}
