// The signed-in user's cloud schedules for a range of dates: listed through the cloud
// pass-through, completed, reopened and deleted through the schedule methods. Schedule
// texts are cloud data, rendered as text only.
import { batch, signal } from "@preact/signals";
import { call, errorText } from "../../api/client";
import { t } from "../../i18n";
import type { Note } from "../../timers";
import { account, type AccountState } from "../account/state";

export interface ScheduleRow {
  id: string;
  title: string;
  note: string;
  start: string;
  end: string;
  status: string;
  priority: string;
}

function text(v: unknown): string {
  return typeof v === "string" ? v.trim() : typeof v === "number" ? String(v) : "";
}

export function scheduleOf(raw: unknown): ScheduleRow {
  const o = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  return {
    id: text(o.id ?? o.schedule_id),
    title: text(o.title),
    note: text(o.description ?? o.note),
    start: text(o.start_time ?? o.date),
    end: text(o.end_time),
    status: text(o.status),
    priority: text(o.priority),
  };
}

// The schedules of a reply: a list, or an object holding "list" or "items".
export function schedulesOf(reply: unknown): ScheduleRow[] {
  const o = reply as Record<string, unknown> | null;
  const list = Array.isArray(reply) ? reply : Array.isArray(o?.list) ? o.list : Array.isArray(o?.items) ? o.items : [];
  return list.filter((x) => x && typeof x === "object").map(scheduleOf);
}

export function isDone(s: ScheduleRow): boolean {
  return s.status === "completed" || s.status === "done";
}

function day(d: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export function rangeQuery(start: string, end: string): string {
  const q = new URLSearchParams({ page: "1", page_size: "400", start_date: start, end_date: end });
  return `/api/v1/schedules?${q}`;
}

export class SchedulesState {
  readonly start = signal("");
  readonly end = signal("");
  readonly list = signal<readonly ScheduleRow[]>([]);
  readonly loading = signal(false);
  readonly note = signal<Note | null>(null);

  constructor(
    private readonly acct: AccountState = account,
    private readonly api: typeof call = call,
    today: Date = new Date(),
  ) {
    const later = new Date(today);
    later.setDate(later.getDate() + 30);
    this.start.value = day(today);
    this.end.value = day(later);
  }

  async load(): Promise<void> {
    if (!this.acct.user.value) {
      this.list.value = [];
      return;
    }
    this.loading.value = true;
    try {
      const reply = await this.acct.guard(this.api("CloudGetRaw", rangeQuery(this.start.value, this.end.value)));
      batch(() => {
        this.list.value = schedulesOf(reply);
        this.note.value = null;
      });
    } catch (err) {
      this.note.value = { text: t("schedules.loadFailed", { error: errorText(err) }), error: true };
    } finally {
      this.loading.value = false;
    }
  }

  async act(action: "complete" | "reopen" | "delete", s: ScheduleRow): Promise<void> {
    const method = action === "complete" ? "ScheduleComplete" : action === "reopen" ? "ScheduleReopen" : "ScheduleDelete";
    try {
      await this.acct.guard(this.api(method, s.id));
      const done = action === "complete" ? "schedules.completed" : action === "reopen" ? "schedules.reopened" : "schedules.deleted";
      this.note.value = { text: t(done, { title: s.title }), error: false };
    } catch (err) {
      this.note.value = { text: t("schedules.actionFailed", { error: errorText(err) }), error: true };
    }
    await this.load();
  }
}

export const schedules = new SchedulesState();
