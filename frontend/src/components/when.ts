// Durations and moments as a person reads them: "2 h 5 min", "2026-12-15 10:00" in local
// time, never a count of nanoseconds or a raw ISO stamp.
import { t } from "../i18n";

const kUnitMs: Record<string, number> = { h: 3_600_000, m: 60_000, s: 1000, ms: 1, us: 0.001, "µs": 0.001, "μs": 0.001, ns: 0.000001 };

// The milliseconds of a duration written as the application writes them ("1h2m3.5s",
// "12.5ms", "800ns", "0s"); null when the text is not one.
export function parseDuration(text: string): number | null {
  const s = text.trim();
  if (!s) return null;
  const re = /(\d+(?:\.\d+)?)(h|ms|m|s|us|µs|μs|ns)/gy;
  let total = 0;
  let m: RegExpExecArray | null;
  let at = 0;
  while ((m = re.exec(s)) !== null) {
    total += Number(m[1]) * kUnitMs[m[2]];
    at = re.lastIndex;
  }
  return at === s.length ? total : null;
}

// Whole units, the two largest that are not zero; under a second "< 1 s".
export function humanDuration(ms: number): string {
  if (ms < 1000) return t("when.underSecond");
  const s = Math.floor(ms / 1000);
  const d = Math.floor(s / 86_400);
  const h = Math.floor((s % 86_400) / 3600);
  const min = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const parts: string[] = [];
  if (d) parts.push(t("when.days", { n: d }));
  if (h) parts.push(t("when.hours", { n: h }));
  if (min) parts.push(t("when.minutes", { n: min }));
  if (sec) parts.push(t("when.seconds", { n: sec }));
  return parts.slice(0, 2).join(" ");
}

// A duration text of the application made readable; an unknown form is shown as it is.
export function readableDuration(text: string): string {
  const ms = parseDuration(text);
  return ms === null ? text : humanDuration(ms);
}

// An ISO time stamp as local date and minute; anything else as it is.
export function readableTime(text: string): string {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(text.trim())) return text;
  const d = new Date(text.trim());
  if (Number.isNaN(d.getTime())) return text;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
