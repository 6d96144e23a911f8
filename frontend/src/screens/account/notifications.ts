// Cloud notifications while signed in: the stream the application holds open, the unread
// count and pages of the list read through the cloud pass-through, and the reminders of the
// user's schedules, each shown until dismissed. Everything here is cloud data and is only
// ever rendered as text.
import { batch, signal } from "@preact/signals";
import { call, errorText, on } from "../../api/client";
import type { NotificationEvent, ScheduleReminderItem } from "../../api/generated";
import { t } from "../../i18n";
import type { Note } from "../../timers";
import { account, type AccountState } from "./state";

export const kPageSize = 20;
const kKeptEvents = 50;

// "data" of a stream event: the application passes the event's text on unchanged, other
// senders pass objects; text that is not JSON stays text.
export function eventData(data: unknown): unknown {
  if (typeof data !== "string") return data;
  try {
    return JSON.parse(data);
  } catch {
    return data;
  }
}

function text(v: unknown): string {
  if (v === null || v === undefined) return "";
  if (typeof v === "string") return v.trim();
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return "";
}

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export interface Notice {
  id: string;
  type: string;
  title: string;
  content: string;
  read: boolean;
  time: string;
}

export function noticeOf(raw: unknown): Notice {
  const o = obj(raw);
  const status = text(o.status).toLowerCase();
  return {
    id: text(o.id ?? o.notification_id),
    type: text(o.type),
    title: text(o.title),
    content: text(o.content ?? o.message ?? o.body),
    read: status === "read" || o.is_read === true || o.read === true,
    time: text(o.created_at ?? o.createdAt ?? o.time),
  };
}

// One line for a stream event: its title or message, else its data as text.
export function eventLine(ev: NotificationEvent): { type: string; text: string; scope: string } {
  const d = eventData(ev.data);
  const o = obj(d);
  const line = text(o.title) || text(o.content) || text(o.message) || (typeof d === "string" ? d : JSON.stringify(d ?? null));
  return { type: text(o.type) || ev.type, text: line, scope: text(o.scope) };
}

// The count of an unread-count reply, under whichever name the service uses.
export function unreadOf(reply: unknown): number {
  const o = obj(reply);
  for (const k of ["count", "unread_count", "unreadCount"]) {
    const n = Number(o[k]);
    if (o[k] !== undefined && Number.isFinite(n)) return n;
  }
  return 0;
}

export function listQuery(page: number, status: string, type: string): string {
  const q = new URLSearchParams({ page: String(page), page_size: String(kPageSize) });
  if (status) q.set("status", status);
  if (type) q.set("type", type);
  return `/api/v1/notifications?${q}`;
}

export class NotificationsState {
  readonly connected = signal(false);
  readonly unread = signal(0);
  readonly list = signal<readonly Notice[]>([]);
  readonly total = signal(0);
  readonly page = signal(1);
  readonly status = signal("");
  readonly type = signal("");
  readonly events = signal<ReadonlyArray<{ type: string; text: string; scope: string }>>([]);
  readonly reminders = signal<readonly ScheduleReminderItem[]>([]);
  readonly reminderCount = signal(0);
  readonly note = signal<Note | null>(null);
  private streaming = false;

  constructor(
    private readonly acct: AccountState = account,
    private readonly api: typeof call = call,
    private readonly subscribe: typeof on = on,
  ) {}

  listen(): () => void {
    const offs = [
      this.subscribe("notification:connected", () => (this.connected.value = true)),
      this.subscribe("notification:disconnected", () => (this.connected.value = false)),
      this.subscribe("notification:error", (p) => (this.note.value = { text: t("notify.streamError", { error: text(p?.error) }), error: true })),
      this.subscribe("notification:event", (p) => {
        if (!p) return;
        this.events.value = [eventLine(p), ...this.events.value].slice(0, kKeptEvents);
        if (this.acct.user.value) void this.refreshCount();
      }),
      this.subscribe("schedule:reminders", (p) => (this.reminderCount.value = typeof p?.count === "number" ? p.count : 0)),
      this.subscribe("schedule:reminder", (p) => {
        if (!p) return;
        // The application announces each reminder once; a repeat by id is kept once.
        if (this.reminders.value.some((r) => r.id === p.id && r.remind_at === p.remind_at)) return;
        this.reminders.value = [...this.reminders.value, p];
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  dismiss(item: ScheduleReminderItem): void {
    this.reminders.value = this.reminders.value.filter((r) => r !== item);
  }

  // Starts the stream and reads the count and the first page; called on every sign-in.
  async start(): Promise<void> {
    if (!this.streaming) {
      try {
        await this.api("StartNotificationStream");
        this.streaming = true;
      } catch (err) {
        this.note.value = { text: t("notify.streamError", { error: errorText(err) }), error: true };
      }
    }
    await Promise.all([this.refreshCount(), this.load(1)]);
  }

  stop(): void {
    this.streaming = false;
    batch(() => {
      this.connected.value = false;
      this.unread.value = 0;
      this.list.value = [];
      this.total.value = 0;
      this.events.value = [];
      this.reminders.value = [];
      this.reminderCount.value = 0;
    });
  }

  async refreshCount(): Promise<void> {
    try {
      this.unread.value = unreadOf(await this.acct.guard(this.api("CloudGetRaw", "/api/v1/notifications/unread-count")));
    } catch (err) {
      this.note.value = { text: t("notify.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  async load(page = this.page.value): Promise<void> {
    try {
      const reply = obj(await this.acct.guard(this.api("CloudGetRaw", listQuery(page, this.status.value, this.type.value))));
      const items = Array.isArray(reply.list) ? reply.list : [];
      batch(() => {
        this.list.value = items.map(noticeOf);
        this.total.value = Number(reply.total) || items.length;
        this.page.value = Number(reply.page) || page;
      });
    } catch (err) {
      this.note.value = { text: t("notify.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  async markRead(id: string): Promise<void> {
    await this.mutate(`/api/v1/notifications/${encodeURIComponent(id)}/read`);
  }

  async markAllRead(): Promise<void> {
    await this.mutate("/api/v1/notifications/read-all");
  }

  private async mutate(path: string): Promise<void> {
    try {
      await this.acct.guard(this.api("CloudPutRaw", path, {}));
      await Promise.all([this.refreshCount(), this.load()]);
    } catch (err) {
      this.note.value = { text: t("notify.markFailed", { error: errorText(err) }), error: true };
    }
  }
}

export const notifications = new NotificationsState();
