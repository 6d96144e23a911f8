// Failures from the application and the providers, worded for a person: what went wrong in
// plain words, the cause kept as a detail line, and what to do next (fix the settings or try
// again). The raw texts come from the model clients and the HTTP client.
import type { TextKey } from "../i18n";

export type FailureKind = "key" | "noKey" | "unreachable" | "notApi" | "rateLimit" | "server" | "noModel" | "other";

export interface Explained {
  kind: FailureKind;
  title: TextKey;
  detail: TextKey;
  params: Record<string, string | number>;
  // Settings can fix it (a key, an address, a model); otherwise trying again may help.
  action: "settings" | "retry";
  raw: string;
}

// The HTTP status a text reports, in the forms the clients write it.
function statusOf(text: string): number {
  const m = /status(?: code)?:?\s*(\d{3})\b/i.exec(text);
  return m ? Number(m[1]) : 0;
}

function urlOf(text: string): string {
  const m = /https?:\/\/[^\s"'<>]+/i.exec(text);
  if (!m) return "";
  try {
    return new URL(m[0]).origin;
  } catch {
    return m[0];
  }
}

const unreachable = /failed to reach|couldn'?t connect|could not connect|connection refused|failed to connect|couldn'?t resolve|could not resolve|timed out|no response within|no data received|network is unreachable|connection reset|empty reply/i;
const noKey = /api key (is )?(not configured|not set|missing|empty|required)/i;
const noModel = /no (default )?model|model (is )?not (set|configured)|provider .*not (found|configured)|no provider|agent not initialized/i;

// `provider` names the provider the text concerns when the text itself names none (the
// discovery's "api key is required", a turn's failure under the protocol's name).
export function explainError(raw: string, provider = ""): Explained {
  const text = raw.trim();
  const status = statusOf(text);
  const url = urlOf(text);
  // After falling back through several providers the last one's failure is what is known.
  const last = /last error:\s*([^]*)$/i.exec(text);
  // "openai API key not configured" names the protocol, not a provider: it is not taken for one.
  const named = /\(provider ([^)\s]+)\)/.exec(text)?.[1] || provider.trim();
  const base = { raw: text, params: { status, url: url || "?", error: last ? last[1] : text, provider: named } };
  if (status === 401 || status === 403 || /invalid[_ ]api[_ ]key|incorrect api key|unauthori[sz]ed/i.test(text))
    return { ...base, kind: "key", title: "error.key", detail: "error.keyDetail", action: "settings", params: { ...base.params, status: status || 401 } };
  if (noKey.test(text)) return { ...base, kind: "noKey", title: "error.noKey", detail: named ? "error.noKeyDetail" : "error.noKeyDetailAny", action: "settings" };
  if (status === 404 || status === 405) return { ...base, kind: "notApi", title: "error.notApi", detail: "error.notApiDetail", action: "settings" };
  if (status === 429) return { ...base, kind: "rateLimit", title: "error.rateLimit", detail: "error.rateLimitDetail", action: "retry" };
  if (status >= 500) return { ...base, kind: "server", title: "error.server", detail: "error.serverDetail", action: "retry" };
  if (unreachable.test(text))
    return { ...base, kind: "unreachable", title: "error.unreachable", detail: url ? "error.unreachableDetail" : "error.unreachableNoUrl", action: "settings" };
  if (noModel.test(text)) return { ...base, kind: "noModel", title: "error.noModel", detail: "error.raw", action: "settings" };
  return { ...base, kind: "other", title: "error.other", detail: "error.raw", action: "retry" };
}

// A failure text with the provider it concerns, for texts that name only the protocol.
export function withProvider(raw: string, provider: string): string {
  return `${raw} (provider ${provider})`;
}

// The detail to show where the user is: in Settings a missing key is typed into the field at
// hand, not looked for in Settings.
export function detailKey(e: Explained, here?: "settings"): TextKey {
  return here === "settings" && e.kind === "noKey" ? "error.noKeyHere" : e.detail;
}
