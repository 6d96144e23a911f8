// Failures from the application and the providers, worded for a person: what went wrong in
// plain words, the cause kept as a detail line, and what to do next (fix the settings or try
// again). The raw texts come from the model clients and the HTTP client.
import { kClosedText, kRestartedText, kStoppingText } from "../api/bridge";
import type { TextKey } from "../i18n";

export type FailureKind =
  | "key"
  | "noKey"
  | "unreachable"
  | "unknownHost"
  | "redirect"
  | "notApi"
  | "webPage"
  | "noModelList"
  | "modelMissing"
  | "cut"
  | "streamError"
  | "quota"
  | "rateLimit"
  | "server"
  | "noModel"
  | "tls"
  | "plainHttp"
  | "notAnswer"
  | "tooLarge"
  | "contextTooLong"
  | "requestTimeout"
  | "proxyAuth"
  | "sessionGone"
  | "hostDown"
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
// The stream broke after part of the answer was shown, or ended before the server said the
// answer was whole.
const cut = /stream failed after partial emission|stream ended before (?:\[DONE\]|message_stop)|\banswer cut: /i;
// The clients' own words for a stream that ended early: the title says it all.
const endedEarly = /^stream ended before (?:\[DONE\]|message_stop)$/i;
// The server itself reported an error inside its stream (both back-ends word it so).
const streamError = /\bstream error: /i;
// A used-up quota or balance, by the server's own word: 402, OpenAI's code, Anthropic's type,
// and the messages the usual servers send with them.
const quota = /\binsufficient_quota\b|\bbilling_error\b|insufficient balance|exceeded your current quota|credit balance is too low/i;
// A redirect the HTTP client refused to follow (the key is meant for one address only).
const redirect = /redirect to another origin refused \(\d+ "([^"]+)"\)|redirect to an address that cannot be followed: "([^"]+)"|redirects followed/i;
// An address that answered with a web page where the API was expected (said by the discovery).
const webPage = /\bnot an API\b.*\bweb page\b/i;
// A certificate the HTTP client would not trust (self-signed, made for another name, expired),
// as libcurl and OpenSSL word it.
const tls = /SSL certificate problem|certificate (?:verify|verification) failed|no alternative certificate subject name|SSL peer certificate|unable to get local issuer certificate|certificate has expired/i;
// An https:// address on a server that answered in plain HTTP: OpenSSL's name for a first
// reply that is no TLS record.
const plainHttp = /\bwrong version number\b|\bpacket length too long\b/i;
// A reply read whole that held nothing of an answer (plain text, JSON of another shape).
const notAnswer = /\bnot an answer: status \d{3}\b/;
// A conversation longer than the model takes, in the words of the usual servers.
const contextTooLong = /context_length_exceeded|maximum context length|context length (?:exceeded|is)|prompt is too long|input is too long|too many (?:input )?tokens|exceeds? (?:the )?(?:model'?s? )?(?:maximum )?context|context window/i;
// The wait the server asked for before the next request, as the model clients put it.
const waitAsked = /\bserver asks to wait (\d+)s: /;
// The host's wording of a session that is gone (a host that went away: the bridge's texts).
const sessionGone = /^session not found: \S+$/;

// What the host and the model clients put before the provider's own words; none of it is the
// cause a person needs, so the cause line starts after it.
const internalPrefix =
  /^(?:error in node \w+: |LLM call failed \(iteration \d+\): |all \d+ providers exhausted, last error: |stream failed after partial emission: |error reading streaming response: |error reading response: |read anthropic stream: |read anthropic response: |anthropic (?:stream )?request: |answer cut: |network error: failed to reach API server: |stream error: |server asks to wait \d+s: |not an API: status \d{3} with a web page \([^)]*\)(?::\s*|$)|not an answer: status \d{3} with [^]*? where the API's answer was expected(?::\s*|$))/i;
// A refused request as the model clients word it: the status, the server's code, then its message.
const statusWords = /^(?:API returned unexpected status code: (\d{3})(?: \(([^)]*)\))?|API error \(status (\d{3})\))(?::\s*([^]*))?$/;
// The start of the provider's message is quoted; a longer one is cut.
const kMaxCauseQuote = 300;

function quoteStart(text: string): string {
  const t = text.trim();
  return t.length > kMaxCauseQuote ? `${t.slice(0, kMaxCauseQuote)}…` : t;
}

// The cause line: the provider's own message when the text quotes one, without the prefixes
// the host adds on the way; else the text after those prefixes.
export function causeLine(text: string): string {
  let rest = causeText(text.trim());
  for (let m = internalPrefix.exec(rest); m; m = internalPrefix.exec(rest)) rest = rest.slice(m[0].length);
  if (endedEarly.test(rest)) return "";
  const s = statusWords.exec(rest);
  if (s) {
    const status = s[1] || s[3];
    const said = s[4] ? bodyMessage(s[4].trim()) || s[4].trim() : "";
    return said ? quoteStart(said) : `HTTP ${status}`;
  }
  return quoteStart(rest);
}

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
  // JSON without a message of its own is quoted as it came: it is all the reply says.
  const start = body.length > kMaxBodyQuote ? `${body.slice(0, kMaxBodyQuote)}…` : body;
  if (/^[{[]/.test(body)) {
    try {
      return messageOf(JSON.parse(body)) || start;
    } catch {
      const q = /"message"\s*:\s*"((?:[^"\\]|\\.)*)"/.exec(body);
      if (!q) return start;
      try {
        return JSON.parse(`"${q[1]}"`);
      } catch {
        return q[1];
      }
    }
  }
  if (/^<(?:!doctype|html|head|body|\?xml)/i.test(body)) return /<title[^>]*>([^<]*)<\/title>/i.exec(body)?.[1]?.trim() ?? "";
  return start;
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
  const full = raw.trim();
  const text = causeText(full);
  const status = statusOf(text);
  const url = urlOf(text);
  const cause = causeLine(full);
  // "openai API key not configured" names the protocol, not a provider: it is not taken for one.
  const named = /\(provider ([^)\s]+)\)/.exec(text)?.[1] || provider.trim();
  const host = unknownHost.exec(text);
  const hostName = host?.[1] || hostOf(url) || "?";
  const moved = redirect.exec(text);
  // The Anthropic back-end words its refusals "API error (status N)"; its base URL never ends in /v1.
  const anthropic = /\bAPI error \(status \d{3}\)/.test(text) || provider.trim().toLowerCase() === "anthropic";
  const base = { raw: cause, params: { status, url: url || "?", error: cause, provider: named, host: hostName, to: moved?.[1] || moved?.[2] || "?" } };
  // The bridge's own texts say nothing the title does not: no cause line in the bridge's words.
  if (full === kRestartedText) return { ...base, raw: "", kind: "hostDown", title: "error.hostRestarted", detail: "error.hostRestartedDetail", action: "retry" };
  if (full === kClosedText || full === kStoppingText) return { ...base, raw: "", kind: "hostDown", title: "error.hostDown", detail: "error.hostDownDetail", action: "retry" };
  if (sessionGone.test(full)) return { ...base, kind: "sessionGone", title: "error.sessionGone", detail: "error.sessionGoneDetail", action: "retry" };
  if (streamError.test(text)) return { ...base, kind: "streamError", title: "error.streamError", detail: "error.streamErrorDetail", action: "retry" };
  if (cut.test(text)) return { ...base, kind: "cut", title: "error.cut", detail: "error.cutDetail", action: "retry" };
  if (status === 401 || status === 403 || /invalid[_ ]api[_ ]key|incorrect api key|unauthori[sz]ed/i.test(text))
    return { ...base, kind: "key", title: "error.key", detail: "error.keyDetail", action: "settings", params: { ...base.params, status: status || 401 } };
  if (status === 402 || quota.test(text)) return { ...base, kind: "quota", title: "error.quota", detail: "error.quotaDetail", action: "settings" };
  if (noKey.test(text)) return { ...base, kind: "noKey", title: "error.noKey", detail: named ? "error.noKeyDetail" : "error.noKeyDetailAny", action: "settings" };
  // Anthropic names a missing model in its message: "model: <name>".
  if ((status === 404 || status === 400) && (modelMissing.test(text) || (status === 404 && /^model:\s*\S/.test(cause))))
    return { ...base, kind: "modelMissing", title: "error.modelMissing", detail: "error.modelMissingDetail", action: "settings" };
  if (webPage.test(text)) return { ...base, kind: "webPage", title: "error.webPage", detail: "error.webPageDetail", action: "settings" };
  if (notAnswer.test(text)) return { ...base, kind: "notAnswer", title: "error.notAnswer", detail: "error.notAnswerDetail", action: "settings" };
  if (plainHttp.test(text)) return { ...base, kind: "plainHttp", title: "error.plainHttp", detail: "error.plainHttpDetail", action: "settings" };
  if (tls.test(text)) return { ...base, kind: "tls", title: "error.tls", detail: "error.tlsDetail", action: "settings" };
  if (status === 407) return { ...base, kind: "proxyAuth", title: "error.proxyAuth", detail: "error.proxyAuthDetail", action: "retry" };
  if (status === 408) return { ...base, kind: "requestTimeout", title: "error.requestTimeout", detail: "error.requestTimeoutDetail", action: "retry" };
  if ((status === 400 || status === 413 || status === 422 || !status) && contextTooLong.test(text))
    return { ...base, kind: "contextTooLong", title: "error.contextTooLong", detail: "error.contextTooLongDetail", action: "retry" };
  if (status === 413) return { ...base, kind: "tooLarge", title: "error.tooLarge", detail: "error.tooLargeDetail", action: "retry" };
  if (status === 404 && asked === "models")
    return { ...base, kind: "noModelList", title: "error.noModelList", detail: anthropic ? "error.noModelListDetailAnthropic" : "error.noModelListDetail", action: "settings" };
  if (status === 404 || status === 405)
    return anthropic
      ? { ...base, kind: "notApi", title: "error.notAnthropicApi", detail: "error.notAnthropicApiDetail", action: "settings" }
      : { ...base, kind: "notApi", title: "error.notApi", detail: "error.notApiDetail", action: "settings" };
  // A wait the server named is said, in seconds, from two minutes in minutes, from two hours in
  // hours; beyond two days as more than a day. No wait (0, or a date already past) says none.
  const wait = Number(waitAsked.exec(full)?.[1] ?? 0);
  const waited =
    !(wait > 0) ? null
    : wait < 120 ? { detail: "error.waitDetail" as const, wait }
    : wait < 7200 ? { detail: "error.waitLongDetail" as const, wait: Math.ceil(wait / 60) }
    : wait < 172800 ? { detail: "error.waitHoursDetail" as const, wait: Math.ceil(wait / 3600) }
    : { detail: "error.waitDaysDetail" as const, wait: Math.floor(wait / 86400) };
  if (status === 429)
    return waited
      ? { ...base, params: { ...base.params, wait: waited.wait }, kind: "rateLimit", title: "error.rateLimit", detail: waited.detail, action: "retry" }
      : { ...base, kind: "rateLimit", title: "error.rateLimit", detail: "error.rateLimitDetail", action: "retry" };
  if (status >= 500)
    return waited
      ? { ...base, params: { ...base.params, wait: waited.wait }, kind: "server", title: "error.server", detail: waited.detail, action: "retry" }
      : { ...base, kind: "server", title: "error.server", detail: "error.serverDetail", action: "retry" };
  if (moved) return { ...base, kind: "redirect", title: "error.redirect", detail: "error.redirectDetail", action: "settings" };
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
