// Which bot and session the chat screen shows: the bot's sessions are listed, the session
// the user opened last for that bot is opened again, and the choice is remembered in the
// window layout (so a reloaded page comes back to it).
import { effect, signal, untracked } from "@preact/signals";
import type { ChatSessionConfig } from "../../api/generated";
import { layout as defaultLayout, type LayoutState } from "../../layout/layout-state";
import { bots as defaultBots, type BotsState } from "../bots/state";
import { sessions as defaultSessions, type SessionsState, type SortKey } from "../sessions/state";
import { settings } from "../settings/state";
import { t } from "../../i18n";
import { chat as defaultChat, type ChatState, type TakenMessage, type Unsent } from "./state";

// The ordinary assistant made for a first message of a user with no bot of their own.
export interface FirstAssistant {
  name: () => string;
  model: () => string;
}

const kFirstAssistant: FirstAssistant = {
  name: () => t("bots.firstAssistant"),
  model: () => settings.savedPrimary.value,
};

// The model connection a message depends on.
export interface Connection {
  // The connect under way (its result tells whether it worked, and why not), if any.
  pending: () => Promise<{ ok: boolean; cause?: string; note?: { text: string } }> | null;
  // Whether no saved provider can answer.
  none: () => boolean;
}

const kConnection: Connection = {
  pending: () => settings.connecting,
  none: () => settings.loaded.value && settings.answering.value.length === 0,
};

export class ChatNavigator {
  // A message is on its way to a session still being made (or to a model still connecting);
  // a second Enter does not make another.
  private readonly sending = signal(false);
  // A session opening while its first message may already be typed (see typedAhead).
  private opening: Promise<unknown> | null = null;

  constructor(
    private readonly bots: BotsState = defaultBots,
    private readonly sessions: SessionsState = defaultSessions,
    private readonly chat: ChatState = defaultChat,
    private readonly layout: Pick<LayoutState, "lastBotId" | "lastSessionByBot" | "remember"> = defaultLayout,
    private readonly firstAssistant: FirstAssistant = kFirstAssistant,
    private readonly connection: Connection = kConnection,
  ) {}

  // The bot to show first: the one remembered, else the user's first bot. A special
  // assistant is never chosen for the user: it changes what the model is sent, so with no bot
  // of their own none is chosen and the first message makes an ordinary one.
  initialBot(): string {
    const last = this.layout.lastBotId.value;
    if (last && this.bots.find(last)) return last;
    return this.bots.bots.value[0]?.id ?? "";
  }

  // Whether a message typed with no bot chosen makes the user's first bot; also while the
  // first message makes it, so the field stays open for the next one.
  startsAssistant(): boolean {
    return this.makesAssistant() || (!this.chat.botId.value && this.sending.value);
  }

  private makesAssistant(): boolean {
    return !this.chat.botId.value && this.bots.loaded.value && this.bots.bots.value.length === 0;
  }

  async selectBot(botId: string): Promise<void> {
    const sort: SortKey = this.bots.find(botId)?.sessionSortBy === "updated" ? "updated" : "created";
    if (botId && botId !== this.sessions.botId.value) void this.bots.touch(botId);
    await this.sessions.show(botId, sort);
    if (this.sessions.botId.value !== botId) return;
    const remembered = this.layout.lastSessionByBot.value[botId] ?? "";
    const s = this.sessions.raw.value.find((x) => x.id === remembered) ?? null;
    await this.openSession(botId, s);
  }

  // "Chat" on a bot: its remembered session, else its newest one, else none yet: the first
  // message makes it, so an empty session is never left behind.
  async chatWith(botId: string): Promise<void> {
    await this.selectBot(botId);
    if (this.sessions.botId.value !== botId || this.chat.session.value) return;
    const when = (x: ChatSessionConfig) => x.updated_at || x.created_at || "";
    const newest = [...this.sessions.raw.value].sort((a, b) => when(b).localeCompare(when(a)))[0];
    if (newest) await this.openSession(botId, newest);
  }

  async openSession(botId: string, s: ChatSessionConfig | null): Promise<void> {
    this.sessions.activeId.value = s?.id ?? "";
    this.layout.remember(botId, s?.id ?? "");
    await this.chat.open(botId, s);
  }

  async newSession(): Promise<ChatSessionConfig | null> {
    const bot = this.sessions.botId.value;
    const s = await this.sessions.create();
    if (s && bot === this.sessions.botId.value) await this.openSession(bot, s);
    return s;
  }

  // "New session" and "Chat" on a bot, after which the user types at once: the composer is
  // emptied now (the draft stays kept for its session) and keeps what is typed while the
  // session opens, and a message sent meanwhile waits for it rather than going to the session
  // that was open.
  typedAhead<T>(fn: () => Promise<T>): Promise<T> {
    this.chat.leaveDraft();
    const run = this.chat.whileTypingAhead(fn);
    const opening = run.catch(() => undefined);
    this.opening = opening;
    void opening.then(() => {
      if (this.opening === opening) this.opening = null;
      // No other session opened: the field is the open one's again.
      this.chat.rejoinDraft();
    });
    return run;
  }

  // Sends the composer's message, taken from it at once and shown as on its way. It waits for
  // a session still opening and for a model still connecting; while no model can answer and
  // none is connecting it stays in the composer. With no session open, a new session of the
  // chosen bot takes it (with no bot, of the ordinary assistant made for it), made once the
  // model is connected so that it starts with that model. A message that cannot be sent stays
  // shown as not sent, with Retry.
  async send(): Promise<boolean> {
    if (this.sending.value || !this.canSend()) return false;
    const taken = this.chat.take();
    if (!taken) return false;
    return this.sendMessage(taken);
  }

  // Sends a message that was not sent again.
  async retry(u: Unsent): Promise<boolean> {
    if (this.sending.value || !this.canSend()) return false;
    this.chat.release(u);
    return this.sendMessage(u.m);
  }

  private canSend(): boolean {
    if (!this.connection.none() || this.connection.pending()) return true;
    this.chat.status.value = { text: t("chat.connectFirst"), error: true };
    return false;
  }

  private async sendMessage(taken: TakenMessage): Promise<boolean> {
    const held = this.chat.hold(taken);
    this.sending.value = true;
    try {
      const { ready, error } = await this.chat.whileTypingAhead(() => this.sessionFor());
      if (!ready) {
        this.chat.notSent(held, error);
        return false;
      }
    } finally {
      this.sending.value = false;
    }
    return this.chat.sendTaken(taken, held);
  }

  // Waits for what a message needs (the session opening, the model connecting) and makes
  // its session when none is open; not ready when there is none to send it to, with the
  // failure's cause when known.
  private async sessionFor(): Promise<{ ready: boolean; error: string }> {
    const no = (error = "") => ({ ready: false, error });
    while (this.opening) await this.opening;
    const connecting = this.connection.pending();
    if (connecting) {
      const r = await connecting.catch((err: unknown) => ({ ok: false, cause: err instanceof Error ? err.message : String(err), note: undefined }));
      if (!r.ok) return no(r.cause ?? "");
    }
    if (this.chat.session.value) return { ready: true, error: "" };
    if (!this.chat.botId.value && !this.makesAssistant()) return no();
    if (!this.chat.botId.value) {
      const id = await this.bots.createAssistant(this.firstAssistant.name(), this.firstAssistant.model());
      if (!id) {
        this.chat.status.value = this.bots.status.value;
        return no();
      }
      await this.selectBot(id);
      if (this.chat.botId.value !== id) return no();
    }
    const s = await this.newSession();
    if (!s) {
      this.chat.status.value = this.sessions.status.value;
      return no();
    }
    return { ready: this.chat.sessionId === s.id, error: "" };
  }

  async deleteSession(id: string): Promise<void> {
    const bot = this.sessions.botId.value;
    const wasOpen = this.chat.sessionId === id;
    if ((await this.sessions.remove(id)) && wasOpen) await this.openSession(bot, null);
  }

  async setModel(model: string): Promise<void> {
    const s = this.chat.session.value;
    if (s) await this.sessions.setModel(s.id, model);
  }

  // The open session's record as the list has it now (renamed, locked, another model, a
  // title from the summary after a turn) reaches the chat.
  follow(): () => void {
    return effect(() => {
      const s = this.sessions.active.value;
      if (s) untracked(() => this.chat.updateSession(s));
    });
  }

  // Reads the bots and sessions again (after a user switch's warm-up); a bot that is gone
  // gives way to the first one.
  async reload(): Promise<void> {
    await this.bots.load();
    const bot = this.sessions.botId.value;
    if (bot && this.bots.find(bot)) {
      await this.sessions.reload();
      if (this.chat.sessionId && !this.sessions.raw.value.some((s) => s.id === this.chat.sessionId)) await this.openSession(bot, null);
    } else {
      await this.selectBot(this.initialBot());
    }
  }
}

export const chatNav = new ChatNavigator();
