// Failures from the application and the providers, worded for a person: what went wrong in
// plain words, the cause kept as a detail line, and what to do next (fix the settings or try
// again). The raw texts come from the model clients and the HTTP client.
import type { TextKey } from "../i18n";

export type FailureKind =
  | "key"
  | "noKey"
  | "unreachable"
  | "unknownHost"
  | "notApi"
  | "noModelList"
  | "modelMissing"
  | "cut"
  | "rateLimit"
  | "server"
  | "noModel"
  | "other";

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

// A host name the resolver does not know, as libcurl and the resolver word it.
const unknownHost = /(?:couldn'?t|could not) resolve host(?: name)?(?::\s*([^\s,;)]+))?|name or service not known|no address associated with hostname|nodename nor servname/i;
// A model the server does not have: OpenAI's code, and the words of the usual servers.
const modelMissing = /model_not_found|\bmodel\b[^.\n]*?\b(?:not found|does not exist|doesn'?t exist|not exist|is not available|unknown)\b|\b(?:unknown|no such|invalid) model\b/i;
// The stream broke after part of the answer was shown.
const cut = /stream failed after partial emission/i;

// The provider's own words in a text that quotes a refused reply's body: `error.message` of a
// JSON body (also of one cut short), the title of an HTML page, else the body's start.
export function causeText(text: string): string {
  const m = /\bbody:\s*([^]*)$/i.exec(text);
  if (!m) return text;
  const head = text.slice(0, m.index).replace(/[\s,:;]+$/, "");
  const said = bodyMessage(m[1].trim());
  return said ? `${head}: ${said}` : head;
}

function messageOf(v: unknown): string {
  const o = (v ?? {}) as Record<string, unknown>;
  const e = o.error as Record<string, unknown> | string | undefined;
  for (const x of [typeof e === "object" && e ? e.message : e, o.message, o.detail]) if (typeof x === "string" && x.trim()) return x.trim();
  return "";
}

const kMaxBodyQuote = 200;

function bodyMessage(body: string): string {
  if (!body) return "";
  if (/^[{[]/.test(body)) {
    try {
      return messageOf(JSON.parse(body));
    } catch {
      const q = /"message"\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(body);
      if (!q) return "";
      try {
        return JSON.parse(`"${q[1]}"`);
      } catch {
        return q[1];
      }
    }
  }
  if (/^<(?:!doctype|html|head|body|\?xml)/i.test(body)) return /<title[^>]*>([^<]*)<\/title>/i.exec(body)?.[1]?.trim() ?? "";
  return body.length > kMaxBodyQuote ? `${body.slice(0, kMaxBodyQuote)}…` : body;
}

function hostOf(url: string): string {
  try {
    return url ? new URL(url).hostname : "";
  } catch {
    return "";
  }
}

const unreachable = /failed to reach|couldn'?t connect|could not connect|connection refused|failed to connect|couldn'?t resolve|could not resolve|timed out|no response within|no data received|network is unreachable|connection reset|empty reply/i;
const noKey = /api key (is )?(not configured|not set|missing|empty|required)/i;
const noModel = /no (default )?model|model (is )?not (set|configured)|provider .*not (found|configured)|no provider|agent not initialized/i;

// `provider` names the provider the text concerns when the text itself names none (the
// discovery's "api key is required", a turn's failure under the protocol's name). `asked` is
// "models" for a failure to read a server's model list (Connect, Fetch models), where a 404
// means the server has none at that address.
export function explainError(raw: string, provider = "", asked: "models" | "answer" = "answer"): Explained {
  const text = causeText(raw.trim());
  const status = statusOf(text);
  const url = urlOf(text);
  // After falling back through several providers the last one's failure is what is known.
  const last = /last error:\s*([^]*)$/i.exec(text);
  // "openai API key not configured" names the protocol, not a provider: it is not taken for one.
  const named = /\(provider ([^)\s]+)\)/.exec(text)?.[1] || provider.trim();
  const host = unknownHost.exec(text);
  const hostName = host?.[1] || hostOf(url) || "?";
  const base = { raw: text, params: { status, url: url || "?", error: last ? last[1] : text, provider: named, host: hostName } };
  if (cut.test(text)) return { ...base, kind: "cut", title: "error.cut", detail: "error.cutDetail", action: "retry" };
  if (status === 401 || status === 403 || /invalid[_ ]api[_ ]key|incorrect api key|unauthori[sz]ed/i.test(text))
    return { ...base, kind: "key", title: "error.key", detail: "error.keyDetail", action: "settings", params: { ...base.params, status: status || 401 } };
  if (noKey.test(text)) return { ...base, kind: "noKey", title: "error.noKey", detail: named ? "error.noKeyDetail" : "error.noKeyDetailAny", action: "settings" };
  if ((status === 404 || status === 400) && modelMissing.test(text))
    return { ...base, kind: "modelMissing", title: "error.modelMissing", detail: "error.modelMissingDetail", action: "settings" };
  if (status === 404 && asked === "models") return { ...base, kind: "noModelList", title: "error.noModelList", detail: "error.noModelListDetail", action: "settings" };
  if (status === 404 || status === 405) return { ...base, kind: "notApi", title: "error.notApi", detail: "error.notApiDetail", action: "settings" };
  if (status === 429) return { ...base, kind: "rateLimit", title: "error.rateLimit", detail: "error.rateLimitDetail", action: "retry" };
  if (status >= 500) return { ...base, kind: "server", title: "error.server", detail: "error.serverDetail", action: "retry" };
  if (host) return { ...base, kind: "unknownHost", title: "error.unknownHost", detail: "error.unknownHostDetail", action: "settings" };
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
