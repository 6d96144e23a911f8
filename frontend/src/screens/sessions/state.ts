// The sessions of the chosen bot: listed newest first (by creation or by last change, as the
// bot keeps it), created, renamed, name-locked, deleted, and each with its own model. Also
// which sessions have a turn running, from the stream events.
import { batch, computed, signal } from "@preact/signals";
import { call, errorText, on } from "../../api/client";
import type { ChatSessionConfig } from "../../api/generated";
import { t } from "../../i18n";
import type { Note } from "../../timers";

export type SortKey = "created" | "updated";

// Newest first by the chosen time; the times are RFC 3339 texts of one zone, so they sort
// as text. Equal times keep the application's order.
export function sortSessions(list: readonly ChatSessionConfig[], by: SortKey): ChatSessionConfig[] {
  const key = (s: ChatSessionConfig) => (by === "updated" ? s.updated_at : s.created_at) ?? "";
  return list
    .map((s, i) => ({ s, i }))
    .sort((a, b) => (key(a.s) < key(b.s) ? 1 : key(a.s) > key(b.s) ? -1 : a.i - b.i))
    .map((x) => x.s);
}

export function streamKey(botId: string, sessionId: string): string {
  return `${botId}:${sessionId}`;
}

export class SessionsState {
  readonly botId = signal("");
  readonly sortBy = signal<SortKey>("created");
  readonly raw = signal<readonly ChatSessionConfig[]>([]);
  readonly list = computed(() => sortSessions(this.raw.value, this.sortBy.value));
  readonly activeId = signal("");
  readonly active = computed(() => this.raw.value.find((s) => s.id === this.activeId.value) ?? null);
  readonly loaded = signal(false);
  readonly status = signal<Note | null>(null);
  readonly streaming = signal<ReadonlySet<string>>(new Set());
  private generation = 0;
  // Per session, the model chosen last while the application has not taken it yet, and the
  // one it had before the choices began (put back when the last choice is refused).
  private readonly chosenModels = new Map<string, { model: string; previous: string | undefined }>();

  constructor(
    private readonly api: typeof call = call,
    private readonly subscribe: typeof on = on,
  ) {}

  listen(): () => void {
    const mark = (bot: string, session: string, running: boolean) => {
      const next = new Set(this.streaming.value);
      if (running) next.add(streamKey(bot, session));
      else next.delete(streamKey(bot, session));
      this.streaming.value = next;
    };
    const offs = [
      this.subscribe("chat:stream-start", (p) => mark(p.botId, p.sessionId, true)),
      this.subscribe("chat:stream-end", (p) => mark(p.botId, p.sessionId, false)),
      this.subscribe("sessions:refresh", (p) => {
        if (p.botID === this.botId.value) void this.reload();
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  // Lists the sessions of a bot ("" lists none).
  async show(botId: string, sortBy: SortKey): Promise<void> {
    batch(() => {
      if (botId !== this.botId.value) {
        this.raw.value = [];
        this.activeId.value = "";
        this.loaded.value = false;
      }
      this.botId.value = botId;
      this.sortBy.value = sortBy;
      this.status.value = null;
    });
    await this.reload();
  }

  async reload(): Promise<void> {
    const bot = this.botId.value;
    const gen = ++this.generation;
    if (!bot) {
      this.raw.value = [];
      return;
    }
    try {
      const list = await this.api("ListChatSessions", bot);
      if (gen !== this.generation) return;
      batch(() => {
        this.raw.value = (Array.isArray(list) ? list : []).map((x) => this.withChosenModel(x));
        if (this.activeId.value && !this.raw.value.some((s) => s.id === this.activeId.value)) this.activeId.value = "";
        this.loaded.value = true;
      });
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("sessions.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  // A record read before the application took a model chosen since (a reply to an earlier
  // choice, the list read again after a turn) keeps the chosen one: the next message goes there.
  private withChosenModel(s: ChatSessionConfig): ChatSessionConfig {
    const chosen = this.chosenModels.get(s.id);
    return chosen && chosen.model !== (s.model ?? "") ? { ...s, model: chosen.model } : s;
  }

  private replace(s: ChatSessionConfig): void {
    s = this.withChosenModel(s);
    const list = this.raw.value;
    this.raw.value = list.some((x) => x.id === s.id) ? list.map((x) => (x.id === s.id ? s : x)) : [s, ...list];
  }

  private fail(key: "sessions.createFailed" | "sessions.updateFailed" | "sessions.deleteFailed", err: unknown): null {
    this.status.value = { text: t(key, { error: errorText(err) }), error: true };
    return null;
  }

  async create(title = ""): Promise<ChatSessionConfig | null> {
    const bot = this.botId.value;
    if (!bot) return null;
    try {
      const s = await this.api("CreateChatSession", { bot_id: bot, title, desc: "" });
      if (bot === this.botId.value) this.replace(s);
      return s;
    } catch (err) {
      return this.fail("sessions.createFailed", err);
    }
  }

  private find(id: string): ChatSessionConfig | undefined {
    return this.raw.value.find((s) => s.id === id);
  }

  // A locked name is kept by the application: unlock first.
  async rename(id: string, title: string): Promise<ChatSessionConfig | null> {
    const s = this.find(id);
    if (!s) return null;
    return this.update({ bot_id: s.bot_id, session_id: id, title: title.trim(), desc: s.desc });
  }

  async setLocked(id: string, locked: boolean): Promise<ChatSessionConfig | null> {
    const s = this.find(id);
    if (!s) return null;
    return this.update({ bot_id: s.bot_id, session_id: id, title: s.title, desc: s.desc, name_locked: locked });
  }

  private async update(params: { bot_id: string; session_id: string; title: string; desc: string; name_locked?: boolean }) {
    try {
      const s = await this.api("UpdateChatSession", params);
      if (s.bot_id === this.botId.value) this.replace(s);
      return s;
    } catch (err) {
      return this.fail("sessions.updateFailed", err);
    }
  }

  // The choice holds at once: a message sent before the application's answer arrives goes to
  // the chosen model, not the one before it. A refused change puts the old model back.
  async setModel(id: string, model: string): Promise<ChatSessionConfig | null> {
    const s = this.find(id);
    if (!s) return null;
    const choice = { model, previous: this.chosenModels.get(id)?.previous ?? s.model };
    this.chosenModels.set(id, choice);
    if (s.bot_id === this.botId.value) this.replace({ ...s, model });
    const latest = () => this.chosenModels.get(id) === choice;
    try {
      const updated = await this.api("UpdateSessionModel", s.bot_id, id, model);
      if (latest()) this.chosenModels.delete(id);
      if (updated.bot_id === this.botId.value) this.replace(updated);
      return updated;
    } catch (err) {
      if (latest()) {
        this.chosenModels.delete(id);
        const now = this.find(id);
        if (now) this.replace({ ...now, model: choice.previous });
      }
      return this.fail("sessions.updateFailed", err);
    }
  }

  async remove(id: string): Promise<boolean> {
    const s = this.find(id);
    if (!s) return false;
    try {
      await this.api("DeleteChatSession", s.bot_id, id);
      batch(() => {
        this.raw.value = this.raw.value.filter((x) => x.id !== id);
        if (this.activeId.value === id) this.activeId.value = "";
      });
      return true;
    } catch (err) {
      this.fail("sessions.deleteFailed", err);
      return false;
    }
  }

  async setSort(by: SortKey): Promise<void> {
    this.sortBy.value = by;
    const bot = this.botId.value;
    if (!bot) return;
    try {
      await this.api("UpdateBotSessionSort", bot, by);
    } catch (err) {
      this.fail("sessions.updateFailed", err);
    }
  }
}

export const sessions = new SessionsState();
