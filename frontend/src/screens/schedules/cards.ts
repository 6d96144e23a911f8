// Schedule cards of a tool result: the schedule tool answers {"ok", "action", "data",
// "parts"} and its parts carry one card ("schedule_card"), a group of read-only cards
// ("schedule_card_group") or, on a failure, the conflict card (action "conflict").
export interface CardPayload {
  schedule_id?: string;
  title?: string;
  date?: string;
  time?: string;
  priority?: string;
  status?: string;
  note?: string;
}

export type ScheduleCard =
  | { kind: "card"; action: string; payload: CardPayload }
  | { kind: "conflict"; error: string }
  | { kind: "group"; items: CardPayload[] };

function obj(v: unknown): Record<string, unknown> | null {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

function payloadOf(v: unknown): CardPayload {
  const o = obj(v) ?? {};
  const out: Record<string, string> = {};
  for (const k of ["schedule_id", "title", "date", "time", "priority", "status", "note"])
    if (typeof o[k] === "string" && o[k]) out[k] = o[k] as string;
  return out;
}

// The cards of a tool result text; none when it is not such a result.
export function scheduleCards(result: string): ScheduleCard[] {
  if (!result.includes("schedule_card")) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(result);
  } catch {
    return [];
  }
  const parts = obj(parsed)?.parts;
  if (!Array.isArray(parts)) return [];
  const cards: ScheduleCard[] = [];
  for (const p of parts) {
    const o = obj(p);
    if (!o) continue;
    if (o.type === "schedule_card_group") {
      const items = Array.isArray(o.items) ? o.items.map((i) => payloadOf(obj(i)?.payload)) : [];
      cards.push({ kind: "group", items });
    } else if (o.type === "schedule_card" && o.action === "conflict") {
      const meta = obj(o.meta);
      cards.push({ kind: "conflict", error: typeof meta?.error === "string" ? meta.error : "" });
    } else if (o.type === "schedule_card") {
      cards.push({ kind: "card", action: typeof o.action === "string" ? o.action : "view", payload: payloadOf(o.payload) });
    }
  }
  return cards;
}
