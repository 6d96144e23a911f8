// The log viewer's state: the dates of the log files, the records of one day (optionally of
// one level, at most kLogLimit of the newest), and clearing every file after a confirmation.
import { signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import { t } from "../../i18n";
import type { Note } from "../../timers";

export const kLogLimit = 500;
export const logLevels = ["", "DEBUG", "INFO", "WARN", "ERROR"] as const;

export interface LogRecord {
  time: string;
  level: string;
  message: string;
  // The record's other fields as "key=value" text.
  fields: string;
  raw: string;
}

function text(v: unknown): string {
  if (typeof v === "string") return v;
  try {
    return JSON.stringify(v) ?? "";
  } catch {
    return String(v);
  }
}

// The records of GetLogs' text, newest first. A line that is not a JSON object is kept as
// its message.
export function parseLogLines(body: string): LogRecord[] {
  const out: LogRecord[] = [];
  for (const line of body.split("\n")) {
    if (!line.trim()) continue;
    let rec: unknown = null;
    try {
      rec = JSON.parse(line);
    } catch {
      rec = null;
    }
    if (rec === null || typeof rec !== "object" || Array.isArray(rec)) {
      out.push({ time: "", level: "", message: line, fields: "", raw: line });
      continue;
    }
    const { time, level, message, ...rest } = rec as Record<string, unknown>;
    out.push({
      time: typeof time === "string" ? time : "",
      level: typeof level === "string" ? level : "",
      message: typeof message === "string" ? message : "",
      fields: Object.entries(rest).map(([k, v]) => `${k}=${text(v)}`).join(" "),
      raw: line,
    });
  }
  return out.reverse();
}

export class LogsState {
  readonly dates = signal<string[]>([]);
  readonly date = signal("");
  readonly level = signal("");
  readonly records = signal<LogRecord[]>([]);
  readonly path = signal("");
  readonly status = signal<Note | null>(null);
  readonly confirming = signal(false);
  readonly loaded = signal(false);

  constructor(private readonly api: typeof call = call) {}

  async load(): Promise<void> {
    try {
      const [dates, path] = await Promise.all([this.api("LogDates"), this.api("GetLogPath")]);
      const list = Array.isArray(dates) ? dates.filter((d): d is string => typeof d === "string") : [];
      this.path.value = typeof path === "string" ? path : "";
      const keep = this.date.value;
      this.dates.value = list;
      this.date.value = list.includes(keep) ? keep : (list.at(-1) ?? "");
      await this.read();
    } catch (err) {
      this.status.value = { text: t("logs.readFailed", { error: errorText(err) }), error: true };
    } finally {
      this.loaded.value = true;
    }
  }

  async read(): Promise<void> {
    if (!this.date.value) {
      this.records.value = [];
      return;
    }
    try {
      const body = await this.api("GetLogs", this.date.value, kLogLimit, this.level.value);
      this.records.value = parseLogLines(typeof body === "string" ? body : "");
    } catch (err) {
      this.status.value = { text: t("logs.readFailed", { error: errorText(err) }), error: true };
    }
  }

  async choose(change: { date?: string; level?: string }): Promise<void> {
    if (change.date !== undefined) this.date.value = change.date;
    if (change.level !== undefined) this.level.value = change.level;
    await this.read();
  }

  // Runs once the user confirmed.
  async clear(): Promise<void> {
    this.confirming.value = false;
    try {
      await this.api("ClearLogs");
      this.status.value = { text: t("logs.cleared"), error: false };
    } catch (err) {
      this.status.value = { text: t("logs.clearFailed", { error: errorText(err) }), error: true };
    }
    await this.load();
  }
}

export const logs = new LogsState();
