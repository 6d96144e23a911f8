// The chat screen's state: the open session's messages (newest page first, older pages on
// demand), the running turn fed by the chat events, the composer, and the session's context
// usage and output folder. One instance serves whichever session is open; replies to calls
// made for a session that is no longer open are dropped.
import { batch, computed, effect, signal } from "@preact/signals";
import { call, errorText, on, rawErrorText } from "../../api/client";
import type {
  ChatDone,
  ChatMessageRecord,
  ChatSessionConfig,
  ContextWindowInfo,
  MessagePart,
  SessionOutputState,
} from "../../api/generated";
import { t } from "../../i18n";
import { browserTimers, type Note, type Timers } from "../../timers";
import { leftOut, pictureURL, prependPage, reconcileTail, resendIndex, resendText, wholeParts } from "./history";
import { failureStore, type FailureStore } from "./failures";
import { kStoppedMarker } from "./markers";
import { appDrafts, draftKey, draftStore, fromMessage, joinDraft, referencedPart, type DraftStore, type KeptMessage } from "./drafts";
import { LiveTurn, replayBuffered, type Buffered, type ToolTimes } from "./live";
import { explainError, withProvider } from "../../components/errors";
import { settings } from "../settings/state";

function settingsProviderUrl(model: string): string {
  const name = model.split("/")[0];
  return settings.drafts.value.find((d) => d.name.trim() === name)?.baseURL.trim() ?? "";
}

// A message taken from the composer to be sent: its text, its files, and the message it
// replaces (Edit), if any, with that message's time (its parts kept by reference are read
// from it).
export interface TakenMessage {
  text: string;
  parts: MessagePart[];
  editing: string | null;
  at?: number;
}

// The application's words for a message that is not there (deleted, also elsewhere).
function messageGone(err: unknown, id: string): boolean {
  return rawErrorText(err) === `message ${id} not found`;
}

// A taken message on its way (waiting for a session or a model) or one that could not be
// sent: it stays shown, in the conversation it was for, until it is sent or put back in the
// field. `error` is why it was not sent ("" when not known).
export interface Unsent {
  id: number;
  m: TakenMessage;
  key: string;
  waiting: boolean;
  error: string;
}

// Messages per page, the size the application reads by default.
export const kPageSize = 50;
// A moving list stores its scroll position at most this often.
export const kScrollSaveDelayMs = 600;

export interface ChatDeps {
  api: typeof call;
  on: typeof on;
  timers: Timers;
  now: () => number;
  failures: FailureStore;
  // The address a model's provider is reached at, when known ("provider/model").
  providerUrl: (model: string) => string;
  drafts: DraftStore;
}

const defaultDeps = (api: typeof call = call): ChatDeps => ({ api, on, timers: browserTimers, now: () => Date.now(), failures: failureStore(undefined, appDrafts(api)), providerUrl: settingsProviderUrl, drafts: draftStore(undefined, undefined, undefined, appDrafts(api)) });

// A payload's session: the turn events carry "_botId"/"_sessionId", the stream edges
// "botId"/"sessionId".
function ids(p: unknown): { bot: string; session: string } {
  const o = (p ?? {}) as Record<string, unknown>;
  const bot = typeof o._botId === "string" ? o._botId : typeof o.botId === "string" ? o.botId : "";
  const session = typeof o._sessionId === "string" ? o._sessionId : typeof o.sessionId === "string" ? o.sessionId : "";
  return { bot, session };
}

// Why the application could not keep a draft, in the page's language: the system's reason
// without the file it names (the data folder, the user's id and a hashed file name tell the
// person nothing).
export function draftSaveReason(error: string): string {
  const reason = error.slice(error.lastIndexOf(": ") + 1).trim();
  if (/no space left on device|disk quota exceeded/i.test(reason)) return t("chat.draftDiskFull");
  if (/permission denied|read-only file system|operation not permitted/i.test(reason)) return t("chat.draftNoWrite");
  return reason.includes("/") ? t("chat.draftWriteFailed") : reason;
}

// What the application says of a conversation that did not read whole ("messages.json: 2
// damaged places (the first at byte 1234), 298 messages readable"), in the page's words: how
// many places are damaged and how many messages read; where in which file is the
// application's business.
export function damageText(note: string): string {
  const m = /(\d+) damaged places? \(the first at byte \d+\), (\d+) messages? readable/.exec(note);
  return m ? t("chat.damagePlaces", { places: Number(m[1]), readable: Number(m[2]) }) : note;
}

export class ChatState {
  readonly botId = signal("");
  readonly session = signal<ChatSessionConfig | null>(null);
  readonly messages = signal<readonly ChatMessageRecord[]>([]);
  readonly hasMore = signal(false);
  readonly loaded = signal(false);
  readonly loadingOlder = signal(false);
  readonly live = signal<LiveTurn | null>(null);
  readonly draft = signal("");
  readonly attachments = signal<readonly MessagePart[]>([]);
  // The user message the composer's text replaces when sent (Edit), or null.
  readonly editing = signal<string | null>(null);
  readonly context = signal<ContextWindowInfo | null>(null);
  readonly output = signal<SessionOutputState | null>(null);
  readonly status = signal<Note | null>(null);
  // The picture opened from a message, shown over the page until closed.
  readonly picture = signal<{ name: string; url: string } | null>(null);
  // Counts the moments the list should show its end: a message sent, a running turn
  // picked up.
  readonly follow = signal(0);
  // Tool-call times of turns that ended on this page, by message identifier.
  readonly toolTimes = new Map<string, ToolTimes>();
  readonly busy = computed(() => this.live.value?.running ?? false);
  // Changes when a failure's cause was noted, for the messages that show it.
  readonly failuresNoted = signal(0);
  readonly unsent = signal<readonly Unsent[]>([]);
  // The conversation whose draft the field holds (null before one is open), and whether the
  // field holds something else for now (an edit of an earlier message, the first message of
  // a session being made).
  private readonly conversation = signal<string | null>(null);
  private readonly detached = signal(false);
  // The conversation whose edit of an earlier message the field holds: its changes are kept
  // as that edit.
  private readonly editKey = signal<string | null>(null);
  // The unsent messages shown here: those on their way, and those that failed in this
  // conversation.
  readonly shownUnsent = computed(() => this.unsent.value.filter((u) => u.waiting || u.key === this.conversation.value));
  // The draft set aside by Edit, back when the edit ends.
  private beforeEdit: { text: string; parts: readonly MessagePart[] } | null = null;
  // The time of the message the field's edit replaces, when known.
  private editAt: number | undefined;
  // Files attached to other conversations' drafts (not kept across a reload).
  private readonly attachedFor = new Map<string, readonly MessagePart[]>();
  private readonly unsentRead = new Set<string>();
  private unsentIds = 0;

  private generation = 0;
  // Sends whose call has not returned: the stored list may not hold their message yet.
  private sending = 0;
  // Changes whenever this page changes the session's list itself (a send, a delete): a read
  // of the stored list that began before it is older than what the page shows.
  private edits = 0;
  private scrollTimer: unknown = null;
  private pendingScroll: { bot: string; session: string; pos: number } | null = null;
  // Stream ends still to come from turns this page stopped and left behind.
  private staleEnds = 0;
  // While a session opens, its turn events wait here until the running turn is rebuilt.
  private restoring: { events: Buffered[]; ended: boolean } | null = null;
  // Sessions opened while the user already types their first message keep the composer.
  private typingAhead = 0;
  private readonly deps: ChatDeps;

  constructor(deps: Partial<ChatDeps> = {}) {
    this.deps = { ...defaultDeps(deps.api), ...deps };
    // Every change of the field is kept for its conversation, as its draft or as the edit it
    // holds: a reload or a crash loses nothing typed.
    effect(() => {
      const key = this.conversation.value;
      const text = this.draft.value;
      const editing = this.editing.value;
      if (key === null) return;
      if (editing !== null && this.editKey.value === key) this.deps.drafts.setEdit(key, { editing, text, parts: [...this.attachments.value], at: this.editAt });
      else if (!this.detached.value) this.deps.drafts.setText(key, text);
    });
    // A draft the application could not keep (a full disk) is said, unless the page already
    // says something else; the page's copy and the browser's stay, and the next write that
    // succeeds takes the notice away.
    let notice: Note | null = null;
    // Words another page stored for a conversation, merged with this page's: shown where they
    // belong.
    this.deps.drafts.onMerged?.((key, text) => {
      if (key !== this.conversation.value) return;
      if (this.beforeEdit) this.beforeEdit = { ...this.beforeEdit, text };
      else if (!this.detached.value && this.draft.value !== text) this.draft.value = text;
    });
    // The edit this page shows, changed by another page's: typed on there, or ended there
    // (sent, closed, or another message's edit kept first). An ended edit leaves the field to
    // the conversation's draft, which holds the words typed into the edit here since; nothing
    // of it is written back.
    this.deps.drafts.onEditMerged?.((key, edit) => {
      if (key !== this.conversation.value || this.editKey.value !== key) return;
      if (edit) {
        if (edit.editing !== this.editing.value) return;
        batch(() => {
          this.draft.value = edit.text;
          this.attachments.value = edit.parts;
        });
        return;
      }
      const before = this.beforeEdit;
      this.beforeEdit = null;
      batch(() => {
        this.editKey.value = null;
        this.editing.value = null;
        this.draft.value = this.deps.drafts.text(key);
        this.attachments.value = [...(before?.parts ?? [])];
        this.detached.value = false;
        this.status.value = { text: t("chat.editEndedElsewhere"), error: false };
      });
    });
    // The messages not sent of a conversation, changed by another page's: those sent or taken
    // back there are no longer shown here, those added there are.
    this.deps.drafts.onUnsentMerged?.((key, list) => {
      if (!this.unsentRead.has(key)) return;
      const here = this.unsent.value.filter((u) => u.key === key);
      const used = new Set<Unsent>();
      const same = (u: Unsent, m: KeptMessage) => u.m.text === m.text && JSON.stringify(u.m.parts) === JSON.stringify(m.parts) && u.error === (m.error ?? "");
      const shown = list.map((m) => {
        const u = here.find((x) => !used.has(x) && same(x, m));
        if (!u) return this.shownKept([m], key)[0];
        used.add(u);
        return u;
      });
      // A message on its way from this page stays shown until its send ends.
      const waiting = here.filter((u) => u.waiting && !used.has(u));
      this.unsent.value = [...this.unsent.value.filter((u) => u.key !== key), ...shown, ...waiting];
    });
    this.deps.drafts.onSave?.((error) => {
      if (error) {
        if (this.status.value !== null && this.status.value !== notice) return;
        notice = { text: t("chat.draftNotSaved", { error: draftSaveReason(String(error)) }), error: true };
        this.status.value = notice;
      } else if (notice && this.status.value === notice) {
        this.status.value = null;
        notice = null;
      }
    });
  }

  get sessionId(): string {
    return this.session.value?.id ?? "";
  }

  private mine(p: unknown): boolean {
    const { bot, session } = ids(p);
    return bot !== "" && bot === this.botId.value && session === this.sessionId && session !== "";
  }

  // Subscribes to the chat events; returns the function that unsubscribes.
  listen(): () => void {
    const on = this.deps.on;
    const offs = [
      on("chat:stream-start", (p) => {
        if (!this.mine(p)) return;
        if (!this.live.value) this.live.value = new LiveTurn(`stream-${this.deps.now()}`, this.deps.now(), this.session.value?.model ?? "");
        if (this.live.value.phase.value === "sending") this.live.value.phase.value = "streaming";
        // The turn went with the messages that read: the model did not see the others.
        if (p.damaged) this.status.value = { text: t("chat.turnDamaged", { error: damageText(p.damaged) }), error: true };
      }),
      on("chat:delta", (p) => {
        if (!this.mine(p)) return;
        if (this.live.value) this.live.value.applyDelta(p);
        else this.restoring?.events.push({ delta: p });
      }),
      on("chat:step", (p) => {
        if (!this.mine(p)) return;
        if (this.live.value) this.live.value.addStep(p, this.deps.now());
        else this.restoring?.events.push({ step: p, at: this.deps.now() });
      }),
      on("chat:done", (p) => {
        if (!this.mine(p)) return;
        if (this.restoring) this.restoring.ended = true;
        this.finish(p);
      }),
      on("chat:error", (p) => {
        const { bot, session } = ids(p);
        // The error of a turn that never started names no session.
        if ((bot || session) && !this.mine(p)) return;
        const live = this.live.value;
        // A missing key is reported by the model client under its protocol's name ("openai");
        // the provider the session chose is named instead.
        const provider = (this.session.value?.model ?? "").split("/")[0];
        const error = provider && explainError(p.error).kind === "noKey" ? withProvider(p.error, provider) : p.error;
        if (live && live.running) {
          live.error.value = error;
          live.phase.value = "failed";
        }
        // The cause stays with the message that started the turn, also after a reload.
        const asked = [...this.messages.value].reverse().find((m) => m.role === "user");
        if (bot && asked) {
          // A failure to reach a server names no address; the provider's is added.
          const url = /https?:\/\//.test(p.error) ? "" : this.deps.providerUrl(this.session.value?.model ?? "");
          this.deps.failures.remember(this.botId.value, this.sessionId, asked.id, url ? `${error} (${url})` : error);
          this.failuresNoted.value++;
        }
        this.status.value = { text: t("chat.turnFailed", { error: t(explainError(p.error).title) }), error: true };
      }),
      on("chat:stopped", (p) => {
        if (!this.mine(p)) return;
        const live = this.live.value;
        // While a send is on its way, a stop the page did not ask for is an earlier turn's.
        if (live && live.running && (this.sending === 0 || live.phase.value === "stopping")) live.phase.value = "stopped";
        // Without "immediate" no turn was registered, or it ended by itself: no stream end
        // may follow, so the stored messages are read now.
        if (!p.immediate) void this.settle();
      }),
      on("chat:stream-end", (p) => {
        if (!this.mine(p)) return;
        if (this.restoring) this.restoring.ended = true;
        if (this.staleEnds > 0) {
          this.staleEnds--;
          return;
        }
        void this.settle();
      }),
      on("sessions:refresh", (p) => {
        if (p.botID === this.botId.value && p.sessionID === this.sessionId) void this.refreshContext();
      }),
    ];
    return () => offs.forEach((off) => off());
  }

  // Opens a session: its newest messages, a running turn's snapshot, its context usage and
  // its output folder. `null` closes the open session.
  async open(botId: string, session: ChatSessionConfig | null): Promise<void> {
    this.flushScroll();
    const gen = ++this.generation;
    const key = draftKey(botId, session?.id ?? "");
    // Keys typed into the open conversation's field while another opens for them move there.
    const from = this.typingAhead > 0 && !this.detached.value ? this.conversation.value : null;
    this.leaveDraft(this.typingAhead > 0);
    if (from !== null && from !== key) {
      this.deps.drafts.setText(from, "");
      this.attachedFor.delete(from);
    }
    const kept = this.deps.drafts.unsent(key);
    const readKept = !this.unsentRead.has(key);
    this.unsentRead.add(key);
    batch(() => {
      this.botId.value = botId;
      this.session.value = session;
      this.messages.value = [];
      this.hasMore.value = false;
      this.loaded.value = false;
      this.loadingOlder.value = false;
      this.live.value = null;
      // The session's own draft (or edit); keys typed while it opens (a session made for them,
      // Chat on a bot) follow it.
      this.takeUp(key);
      // Messages not sent before the page was loaded again.
      if (readKept && kept.length) this.unsent.value = [...this.unsent.value, ...this.shownKept(kept, key)];
      this.context.value = null;
      this.output.value = null;
      this.status.value = null;
    });
    if (botId) this.adoptFirstWords(key);
    this.staleEnds = 0;
    this.toolTimes.clear();
    this.restoring = session ? { events: [], ended: false } : null;
    if (!session) return;
    const sid = session.id;
    const api = this.deps.api;
    try {
      const [recent, streaming] = await Promise.all([
        // A newest page that meets damage fails; the same page read as scroll-back holds
        // what reads and says what did not.
        api("LoadRecentChatMessages", botId, sid, kPageSize).catch(async (err) => {
          const page = await api("LoadChatMessagesBefore", botId, sid, 0, "", kPageSize).catch(() => Promise.reject(err));
          if (!page?.damaged) throw err;
          return page;
        }),
        api("IsStreaming", botId, sid).catch(() => false),
      ]);
      if (gen !== this.generation) return;
      const list = Array.isArray(recent) ? recent : (recent?.messages ?? []);
      batch(() => {
        this.messages.value = list;
        // A full page may have older messages before it; the first page read upwards says.
        this.hasMore.value = Array.isArray(recent) ? list.length >= kPageSize : recent?.hasMore === true;
        this.loaded.value = true;
        if (!Array.isArray(recent) && recent?.damaged) this.status.value = { text: t("chat.damaged", { error: damageText(recent.damaged) }), error: true };
      });
      if (streaming) await this.restoreTurn(gen);
    } catch (err) {
      if (gen === this.generation) this.restoring = null;
      if (gen === this.generation) this.status.value = { text: t("chat.loadFailed", { error: errorText(err) }), error: true };
    }
    if (gen !== this.generation) return;
    this.restoring = null;
    void this.refreshContext();
    void this.refreshOutput();
  }

  // Words typed while no bot existed (kept under no bot and no session) go with the first
  // conversation opened once one does, shown there: no screen shows that place any more.
  private adoptFirstWords(key: string): void {
    const none = draftKey("", "");
    const words = this.deps.drafts.text(none);
    if (words) {
      if (this.beforeEdit) {
        this.beforeEdit = { ...this.beforeEdit, text: joinDraft(words, this.beforeEdit.text) };
        this.deps.drafts.setText(key, this.beforeEdit.text);
      } else {
        this.draft.value = joinDraft(words, this.draft.value);
      }
      this.deps.drafts.setText(none, "");
    }
    const parts = this.attachedFor.get(none);
    if (parts?.length) {
      this.attachments.value = [...parts, ...this.attachments.value];
      this.attachedFor.delete(none);
    }
    if (!this.unsentRead.has(none)) {
      this.unsentRead.add(none);
      this.unsent.value = [...this.unsent.value, ...this.shownKept(this.deps.drafts.unsent(none), none)];
    }
    if (this.unsent.value.some((u) => u.key === none && !u.waiting))
      this.setUnsent(this.unsent.value.map((u) => (u.key === none && !u.waiting ? { ...u, key } : u)), none, key);
    this.deps.drafts.flush();
  }

  // Messages kept as not sent (before the page was loaded again), shown for their conversation.
  private shownKept(kept: readonly KeptMessage[], key: string): Unsent[] {
    return kept.map(({ text, parts, error }) => ({ id: ++this.unsentIds, m: { text, parts, editing: null }, key, waiting: false, error: error ?? "" }));
  }

  // Rebuilds the unfinished assistant message of the session's running turn.
  private async restoreTurn(gen: number): Promise<void> {
    try {
      const snap = await this.deps.api("GetChatStreamSnapshot", this.botId.value, this.sessionId);
      const waiting = this.restoring;
      if (gen !== this.generation || !snap?.active || !waiting || waiting.ended || this.live.value) return;
      // The events that arrived while the snapshot was read continue it.
      const live = LiveTurn.fromSnapshot(snap, this.deps.now());
      replayBuffered(live, waiting.events);
      this.restoring = null;
      this.live.value = live;
      this.follow.value++;
      // The turn's own user message may be newer than the page read.
      const recent = await this.deps.api("LoadRecentChatMessages", this.botId.value, this.sessionId, kPageSize);
      if (gen === this.generation && Array.isArray(recent)) this.messages.value = reconcileTail(this.messages.value, recent);
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("chat.loadFailed", { error: errorText(err) }), error: true };
    }
  }

  // Reads the page of messages before the oldest one shown.
  async loadOlder(): Promise<void> {
    if (!this.hasMore.value || this.loadingOlder.value || !this.session.value) return;
    const oldest = this.messages.value[0];
    if (!oldest) return;
    const gen = this.generation;
    this.loadingOlder.value = true;
    try {
      const page = await this.deps.api("LoadChatMessagesBefore", this.botId.value, this.sessionId, oldest.timestamp, oldest.id, kPageSize);
      if (gen !== this.generation) return;
      batch(() => {
        this.messages.value = prependPage(this.messages.value, page?.messages ?? []);
        this.hasMore.value = page?.hasMore === true;
        // Messages that did not read are said to be missing, never taken for the start.
        if (page?.damaged) this.status.value = { text: t("chat.damaged", { error: damageText(page.damaged) }), error: true };
      });
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("chat.loadFailed", { error: errorText(err) }), error: true };
    } finally {
      if (gen === this.generation) this.loadingOlder.value = false;
    }
  }

  // The turn ended without a "chat:done" this page saw (stopped, failed, or missed): the
  // stored messages replace what was streamed.
  private async settle(): Promise<void> {
    const gen = this.generation;
    const edits = this.edits;
    const live = this.live.value;
    // A read that overlaps a send may miss its message; that send's turn settles when it ends.
    if (this.sending > 0) return;
    try {
      const recent = await this.deps.api("LoadRecentChatMessages", this.botId.value, this.sessionId, kPageSize);
      if (gen !== this.generation || edits !== this.edits || this.sending > 0) return;
      batch(() => {
        if (Array.isArray(recent)) this.messages.value = reconcileTail(this.messages.value.filter((m) => m.id !== live?.id), recent);
        if (this.live.value === live) this.live.value = null;
      });
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("chat.loadFailed", { error: errorText(err) }), error: true };
    }
    void this.refreshContext();
  }

  private finish(p: ChatDone): void {
    const live = this.live.value;
    const now = this.deps.now();
    const id = p.id || p.messageId || live?.id || `a-${now}`;
    const record: ChatMessageRecord = {
      id,
      user_id: "",
      bot_id: this.botId.value,
      role: "assistant",
      content: p.content ?? live?.content.value ?? "",
      reasoningContent: p.reasoningContent || live?.reasoning.value || undefined,
      timestamp: p.completedAt || now,
      startedAt: p.startedAt || live?.startedAt,
      completedAt: p.completedAt,
      durationMs: p.durationMs,
      model: p.model || live?.model || undefined,
      modelCalls: p.modelCalls ?? undefined,
      tokensUsed: p.tokensUsed,
      inputTokens: p.inputTokens,
      outputTokens: p.outputTokens,
      steps: p.steps ?? (live ? [...live.steps.value] : undefined),
    };
    if (live) this.toolTimes.set(id, live.toolTimes);
    batch(() => {
      // A blank answer is not stored; the list shows what the application keeps.
      if (record.content.trim() !== "") this.messages.value = [...this.messages.value, record];
      this.live.value = null;
    });
    // "chat:stream-end" follows and finds no turn to settle.
    this.staleEnds++;
    void this.refreshContext();
  }

  // Puts a user message in the composer; sending replaces it and what followed it. The draft
  // it displaces comes back when the edit ends. Files its page left out are read first; when
  // that fails the edit does not start, so nothing is sent without them.
  edit(id: string): void | Promise<void> {
    const m = this.messages.value.find((x) => x.id === id && x.role === "user");
    if (!m || this.busy.value) return;
    const attached = (p: MessagePart) => p.type !== "text";
    if (!m.parts?.some(leftOut)) return this.startEdit(m, (m.parts ?? []).filter(attached));
    const gen = this.generation;
    return this.partsOf(m, attached).then((parts) => {
      if (parts && gen === this.generation && !this.busy.value) this.startEdit(m, parts);
    });
  }

  private startEdit(m: ChatMessageRecord, parts: MessagePart[]): void {
    // Each part is the message's own, kept by its place there rather than whole.
    const places = (m.parts ?? []).flatMap((p, i) => (p.type !== "text" ? [i] : []));
    parts.forEach((p, j) => places[j] !== undefined && fromMessage.set(p, places[j]));
    this.editAt = m.timestamp;
    this.beforeEdit ??= { text: this.draft.value, parts: this.attachments.value };
    batch(() => {
      this.detached.value = true;
      this.editKey.value = this.conversation.value;
      this.editing.value = m.id;
      this.draft.value = resendText(m);
      this.attachments.value = parts;
    });
  }

  // Part `index` of the stored message, whole. A large photo takes seconds to arrive: the page
  // says it is on its way meanwhile.
  private async readPart(m: ChatMessageRecord, index: number): Promise<MessagePart> {
    const note: Note = { text: t("chat.partReading"), error: false };
    if (this.status.value === null) this.status.value = note;
    try {
      return await this.deps.api("LoadChatMessagePart", this.botId.value, this.sessionId, m.id, m.timestamp, index);
    } finally {
      if (this.status.value === note) this.status.value = null;
    }
  }

  // The message's parts (those `keep` takes) whole, those its page left out read from the
  // stored message; null, said, when a read fails.
  private async partsOf(m: ChatMessageRecord, keep?: (p: MessagePart) => boolean): Promise<MessagePart[] | null> {
    const gen = this.generation;
    try {
      return await wholeParts(m, (i) => this.readPart(m, i), keep);
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("chat.partFailed", { error: errorText(err) }), error: true };
      return null;
    }
  }

  // Shows the message's picture part `index`, read from the stored message when its page
  // left it out.
  async openPicture(m: ChatMessageRecord, index: number): Promise<void> {
    const p = m.parts?.[index];
    if (!p) return;
    const gen = this.generation;
    let whole = p;
    if (leftOut(p)) {
      try {
        whole = await this.readPart(m, index);
      } catch (err) {
        if (gen === this.generation) this.status.value = { text: t("chat.partFailed", { error: errorText(err) }), error: true };
        return;
      }
      if (gen !== this.generation) return;
    }
    const url = pictureURL(whole);
    if (url) this.picture.value = { name: whole.name || t("chat.image"), url };
  }

  // Drops the edit's text; the draft it displaced comes back.
  cancelEdit(): void {
    batch(() => {
      this.draft.value = "";
      this.attachments.value = [];
      this.endEdit();
    });
  }

  // The edit is over (cancelled or sent): the draft set aside comes back, before what was typed
  // since.
  private endEdit(): void {
    const before = this.beforeEdit;
    this.beforeEdit = null;
    this.forgetEdit();
    batch(() => {
      this.editing.value = null;
      if (before) {
        this.draft.value = joinDraft(before.text, this.draft.value);
        this.attachments.value = [...before.parts, ...this.attachments.value];
      }
      this.detached.value = false;
    });
  }

  // The edit the field holds is no longer kept for its conversation.
  private forgetEdit(): void {
    if (this.editKey.value !== null) this.deps.drafts.setEdit(this.editKey.value, null);
    this.editKey.value = null;
  }

  // The field stops holding the open conversation's draft, which stays kept for it (with its
  // files, and an edit under way); with `keep` what is in the field stays there, otherwise the
  // field is emptied.
  leaveDraft(keep = false): void {
    const key = this.conversation.value;
    // Its text is kept already: the field's changes were written while it held the draft.
    if (key !== null) {
      if (this.beforeEdit) this.attachedFor.set(key, this.beforeEdit.parts);
      else if (!this.detached.value) this.attachedFor.set(key, this.attachments.value);
    }
    this.beforeEdit = null;
    batch(() => {
      this.detached.value = true;
      this.editKey.value = null;
      if (!keep) {
        this.draft.value = "";
        this.attachments.value = [];
      }
    });
    this.deps.drafts.flush();
  }

  // Runs `fn`, which opens another session, keeping what is typed in the composer meanwhile:
  // the user may already be typing that session's first message.
  async whileTypingAhead<T>(fn: () => Promise<T>): Promise<T> {
    this.typingAhead++;
    try {
      return await fn();
    } finally {
      this.typingAhead--;
    }
  }

  // Takes the composer's message out of it in one step (null when there is nothing to send):
  // what is typed from now on is the next message.
  take(): TakenMessage | null {
    const text = this.draft.value;
    const parts = [...this.attachments.value];
    if (!text.trim() && parts.length === 0) return null;
    const taken: TakenMessage = { text, parts, editing: this.editing.value, ...(this.editing.value !== null && this.editAt !== undefined ? { at: this.editAt } : {}) };
    batch(() => {
      // An edit taken is kept as the message taken, until it is sent.
      this.forgetEdit();
      this.draft.value = "";
      this.attachments.value = [];
    });
    // The field's draft, and the edit, end now, not with a later store the page may not live
    // to make.
    this.deps.drafts.flush();
    return taken;
  }

  // After leaveDraft(true) when no other conversation was opened: the field holds the open
  // conversation's draft again, what was typed meanwhile after it.
  rejoinDraft(): void {
    const key = this.conversation.value;
    if (key === null || !this.detached.value || this.beforeEdit) return;
    this.takeUp(key);
  }

  // The field holds the conversation's own draft, or the edit of an earlier message left under
  // way there (with the draft set aside again), before what the field holds now.
  private takeUp(key: string): void {
    const edit = this.deps.drafts.edit(key);
    const own = { text: this.deps.drafts.text(key), parts: this.attachedFor.get(key) ?? [] };
    const shown = edit ?? own;
    batch(() => {
      this.draft.value = joinDraft(shown.text, this.draft.value);
      this.attachments.value = [...shown.parts, ...this.attachments.value];
      this.beforeEdit = edit ? own : null;
      this.conversation.value = key;
      this.detached.value = edit !== null;
      this.editKey.value = edit ? key : null;
      this.editing.value = edit?.editing ?? null;
    });
    this.editAt = edit?.at;
  }

  // Shows a taken message as on its way.
  hold(m: TakenMessage): Unsent {
    const u: Unsent = { id: ++this.unsentIds, m, key: this.conversation.value ?? "", waiting: true, error: "" };
    this.setUnsent([...this.unsent.value, u], u.key);
    return u;
  }

  // A held message could not be sent: it stays, in the conversation now open, as failed.
  notSent(u: Unsent, error: string): void {
    const failed: Unsent = { ...u, key: this.conversation.value ?? "", waiting: false, error };
    const list = this.unsent.value.some((x) => x.id === u.id) ? this.unsent.value.map((x) => (x.id === u.id ? failed : x)) : [...this.unsent.value, failed];
    this.setUnsent(list, u.key, failed.key);
  }

  // The message is sent, or taken back by the user.
  release(u: Unsent): void {
    this.setUnsent(this.unsent.value.filter((x) => x.id !== u.id), u.key);
  }

  // An unsent message back in the field, before what is typed there (not joined to it); an
  // edit of a message still shown is an edit again.
  toField(u: Unsent): void {
    const edits = u.m.editing !== null && !this.busy.value && this.messages.value.some((x) => x.id === u.m.editing);
    if (edits) this.beforeEdit ??= { text: this.draft.value, parts: this.attachments.value };
    batch(() => {
      this.release(u);
      if (edits) {
        this.detached.value = true;
        this.editKey.value = this.conversation.value;
        this.editing.value = u.m.editing;
        this.editAt = u.m.at;
        this.draft.value = u.m.text;
        this.attachments.value = u.m.parts;
      } else {
        this.draft.value = joinDraft(u.m.text, this.draft.value);
        this.attachments.value = [...u.m.parts, ...this.attachments.value];
      }
    });
  }

  private setUnsent(list: readonly Unsent[], ...keys: string[]): void {
    this.unsent.value = list;
    for (const key of new Set(keys)) this.deps.drafts.setUnsent(key, list.filter((x) => x.key === key).map((x) => ({ text: x.m.text, parts: x.m.parts, error: x.error })));
  }

  // Sends the composer's text and attachments as a new turn.
  async send(): Promise<boolean> {
    const taken = this.take();
    return taken ? this.sendTaken(taken) : false;
  }

  // Sends a message taken from the composer (`held` when it is already shown as on its way);
  // when it cannot be sent it stays shown as not sent.
  // An edit whose message is gone (deleted elsewhere) is sent as a message of its own.
  async sendTaken(m: TakenMessage, held?: Unsent): Promise<boolean> {
    const u = held ?? this.hold(m);
    // What the field held ends with the message: its write goes first.
    await this.deps.drafts.sent?.();
    if (!m.editing) return this.start(m.text, m.parts, u);
    const parts = await this.referenced(m, u);
    if (!parts) return false;
    const deleted = await this.deleteFor(m.editing);
    if (this.editing.value === m.editing) this.endEdit();
    if (deleted === "failed") {
      this.notSent(u, "");
      return false;
    }
    const sent = await this.start(m.text, parts, u);
    if (sent && deleted === "gone") this.status.value = { text: t("chat.editSentAsNew"), error: false };
    return sent;
  }

  // The parts of an edit, those kept by reference read from the edited message. Null when one
  // cannot be read: when the message is gone, its words go back to the field and the page
  // says why; otherwise the message stays as not sent, for Retry.
  private async referenced(m: TakenMessage, u: Unsent): Promise<MessagePart[] | null> {
    if (!m.editing || !m.parts.some((p) => referencedPart(p) >= 0)) return m.parts;
    const gen = this.generation;
    const out: MessagePart[] = [];
    try {
      for (const p of m.parts) {
        const at = referencedPart(p);
        out.push(at < 0 ? p : await this.deps.api("LoadChatMessagePart", this.botId.value, this.sessionId, m.editing, m.at ?? 0, at));
      }
      return out;
    } catch (err) {
      if (gen !== this.generation) return null;
      if (!messageGone(err, m.editing)) {
        this.notSent(u, rawErrorText(err));
        return null;
      }
      batch(() => {
        this.release(u);
        if (this.editing.value === m.editing) this.endEdit();
        this.draft.value = joinDraft(m.text, this.draft.value);
        this.attachments.value = [...m.parts.filter((p) => referencedPart(p) < 0), ...this.attachments.value];
        this.status.value = { text: t("chat.editFilesGone"), error: true };
      });
      return null;
    }
  }

  // Starts a turn. With files, the text goes first as a part of its own: a model is given a
  // message's parts instead of its text.
  private async start(text: string, attached: MessagePart[], held?: Unsent): Promise<boolean> {
    const session = this.session.value;
    // Whatever it was to replace is gone by now: a retry sends it as a new message.
    const notSent = (error: string) => {
      const u = held ?? { id: ++this.unsentIds, m: { text, parts: attached, editing: null }, key: "", waiting: false, error };
      this.notSent({ ...u, m: { ...u.m, editing: null } }, error);
    };
    const prev = this.live.value;
    if (!session || prev?.running) {
      notSent("");
      return false;
    }
    const files = attached.filter((p) => p.type !== "text");
    const parts: MessagePart[] = files.length && text.trim() ? [{ type: "text", text }, ...files] : files;
    const now = this.deps.now();
    const clientId = `u-${now}-${Math.random().toString(36).slice(2, 8)}`;
    const user: ChatMessageRecord = {
      id: clientId,
      user_id: "",
      bot_id: this.botId.value,
      role: "user",
      content: text,
      parts: parts.length ? parts : undefined,
      timestamp: now,
    };
    const live = new LiveTurn(`stream-${now}`, now, session.model ?? "");
    this.edits++;
    batch(() => {
      // A stopped turn whose end has not come yet stays in the list as it was shown.
      if (prev) {
        this.messages.value = [...this.messages.value, prev.record(this.botId.value, now, prev.phase.value === "stopped" ? kStoppedMarker : "")];
        this.staleEnds++;
      }
      this.messages.value = [...this.messages.value, user];
      if (held) this.release(held);
      this.live.value = live;
      this.status.value = null;
      this.follow.value++;
    });
    // The message leaves the list of those on their way with its send, not after it.
    if (held) this.deps.drafts.flush();
    const mcp = session.mcpServers ?? [];
    const model = session.model ?? "";
    this.sending++;
    try {
      if (parts.length)
        await this.deps.api("SendChatStreamWithPartsAndClientMessageID", text, model, this.botId.value, session.id, mcp, parts, clientId);
      else await this.deps.api("SendChatStreamWithClientMessageID", text, model, this.botId.value, session.id, mcp, clientId);
      this.sending--;
      return true;
    } catch (err) {
      this.sending--;
      batch(() => {
        if (this.live.value === live) this.live.value = null;
        this.messages.value = this.messages.value.filter((m) => m.id !== clientId);
        // Refused: the message stays in the conversation, as not sent.
        notSent(rawErrorText(err));  // kept and named by the note in the page's language
        this.status.value = { text: t("chat.sendFailed", { error: errorText(err) }), error: true };
      });
      return false;
    }
  }

  async stop(): Promise<void> {
    const live = this.live.value;
    if (!live || !live.running || !this.session.value) return;
    live.phase.value = "stopping";
    try {
      await this.deps.api("StopChat", this.botId.value, this.sessionId);
    } catch (err) {
      this.status.value = { text: t("chat.stopFailed", { error: errorText(err) }), error: true };
    }
  }

  // Deletes the message and everything after it.
  async deleteFrom(id: string): Promise<boolean> {
    return (await this.deleteFor(id)) !== "failed";
  }

  // Deletes the message and everything after it: "gone" when the application holds no such
  // message (deleted elsewhere, with what followed it), which the list then stops showing.
  private async deleteFor(id: string): Promise<"deleted" | "gone" | "failed"> {
    const gen = this.generation;
    let result: "deleted" | "gone" = "deleted";
    try {
      await this.deps.api("DeleteChatMessagesFrom", this.botId.value, this.sessionId, id);
    } catch (err) {
      if (gen === this.generation && !messageGone(err, id)) this.status.value = { text: t("chat.deleteFailed", { error: errorText(err) }), error: true };
      if (gen !== this.generation || !messageGone(err, id)) return "failed";
      result = "gone";
    }
    if (gen !== this.generation) return "failed";
    this.edits++;
    const at = this.messages.value.findIndex((m) => m.id === id);
    batch(() => {
      if (at >= 0) this.messages.value = this.messages.value.slice(0, at);
      // The application stopped a running turn first.
      if (result === "deleted" && this.live.value) {
        this.live.value = null;
        this.staleEnds++;
      }
    });
    void this.refreshContext();
    return result;
  }

  // Sends the user message at or before `id` again, after deleting it and what followed.
  async resend(id: string): Promise<boolean> {
    const list = this.messages.value;
    const at = resendIndex(list, list.findIndex((m) => m.id === id));
    if (at < 0) return false;
    const source = list[at];
    // Read before anything is deleted: a file that cannot be read leaves the conversation
    // as it is.
    const gen = this.generation;
    const parts = await this.partsOf(source);
    if (!parts || gen !== this.generation) return false;
    if (!(await this.deleteFrom(source.id))) return false;
    return this.start(resendText(source), parts);
  }

  async refreshContext(): Promise<void> {
    const session = this.session.value;
    if (!session) return;
    const gen = this.generation;
    try {
      const info = await this.deps.api("GetSessionContextInfo", this.botId.value, session.id, session.model ?? "");
      if (gen === this.generation) this.context.value = info;
    } catch {
      if (gen === this.generation) this.context.value = null;
    }
  }

  async refreshOutput(): Promise<void> {
    await this.outputCall(() => this.deps.api("GetSessionOutputState", this.botId.value, this.sessionId));
  }

  async chooseOutput(): Promise<void> {
    await this.outputCall(() => this.deps.api("SelectSessionOutputPath", this.botId.value, this.sessionId));
  }

  async switchBranch(branch: string): Promise<void> {
    await this.outputCall(() => this.deps.api("SwitchSessionOutputBranch", this.botId.value, this.sessionId, branch));
  }

  private async outputCall(fn: () => Promise<SessionOutputState>): Promise<void> {
    if (!this.session.value) return;
    const gen = this.generation;
    try {
      const state = await fn();
      if (gen === this.generation) this.output.value = state;
    } catch (err) {
      if (gen === this.generation) this.status.value = { text: t("chat.outputFailed", { error: errorText(err) }), error: true };
    }
  }

  // The open session's record changed elsewhere (renamed, another model).
  updateSession(s: ChatSessionConfig): void {
    if (s.id !== this.sessionId || s.bot_id !== this.botId.value) return;
    const modelChanged = (s.model ?? "") !== (this.session.value?.model ?? "");
    this.session.value = s;
    if (modelChanged) void this.refreshContext();
  }

  // Keeps the list's scrolled fraction for the session: the latest position is stored at
  // most once per interval, also while the list keeps moving (a streamed answer it follows).
  noteScroll(pos: number): void {
    const session = this.session.value;
    if (!session) return;
    this.pendingScroll = { bot: this.botId.value, session: session.id, pos };
    session.scrollPos = pos;
    if (this.scrollTimer !== null) return;
    this.scrollTimer = this.deps.timers.schedule(() => {
      this.scrollTimer = null;
      this.flushScroll();
    }, kScrollSaveDelayMs);
  }

  // Reads the drafts the application keeps; a session opened before shows only this browser's.
  loadDrafts(): Promise<void> {
    // The failures' causes are kept beside the drafts; a cause read later shows at once.
    const failures = this.deps.failures.load?.().then(() => void this.failuresNoted.value++);
    return Promise.all([this.deps.drafts.load(), failures]).then(() => {});
  }

  // Stores at once what was typed and waits for its turn (the page hides or is left).
  flushDrafts(): void {
    this.deps.drafts.flush();
  }

  // Stores a position still waiting for its turn (the session closes, the page leaves).
  flushScroll(): void {
    if (this.scrollTimer !== null) {
      this.deps.timers.cancel(this.scrollTimer);
      this.scrollTimer = null;
    }
    const p = this.pendingScroll;
    this.pendingScroll = null;
    if (p) void this.deps.api("UpdateSessionScrollPos", p.bot, p.session, p.pos).catch(() => {});
  }

  // Why the turn of a user message failed, when this page saw it.
  failureOf(messageId: string): string {
    void this.failuresNoted.value;
    return this.deps.failures.get(this.botId.value, this.sessionId, messageId);
  }

  addAttachments(parts: MessagePart[]): void {
    this.attachments.value = [...this.attachments.value, ...parts];
  }

  removeAttachment(index: number): void {
    this.attachments.value = this.attachments.value.filter((_, i) => i !== index);
  }
}

export const chat = new ChatState();
