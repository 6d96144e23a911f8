// Which code session an event is about. The application sends both spellings of each key
// ("botID" and "botId"); either one alone is enough, so a payload from an older or newer
// sender is still recognised.
function text(o: Record<string, unknown>, ...keys: string[]): string {
  for (const k of keys) {
    const v = o[k];
    if (typeof v === "string" && v !== "") return v;
  }
  return "";
}

export function eventSession(payload: unknown): { bot: string; session: string } {
  const o = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
  return { bot: text(o, "botID", "botId", "_botId"), session: text(o, "sessionID", "sessionId", "_sessionId") };
}

// True when the payload names exactly this bot and session (never for an empty one).
export function isForSession(payload: unknown, bot: string, session: string): boolean {
  if (!bot || !session) return false;
  const ids = eventSession(payload);
  return ids.bot === bot && ids.session === session;
}
