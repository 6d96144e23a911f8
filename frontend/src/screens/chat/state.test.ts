import { describe, expect, it } from "vitest";
import type { ChatMessageRecord, ChatSessionConfig } from "../../api/generated";
import { fakeApi, fakeEvents, manualTimers, settle, type Handlers } from "../../testing/fakes";
import { failureStore, unanswered } from "./failures";
import { draftStore, kDraftStoreDelayMs } from "./drafts";
import { chooseLang, t } from "../../i18n";
import { damageText, draftSaveReason, kPageSize, kScrollSaveDelayMs, ChatState } from "./state";

const session: ChatSessionConfig = {
  id: "s1",
  bot_id: "b1",
  title: "t",
  desc: "",
  name_locked: false,
  token_total: 0,
  response_total: 0,
  model: "fake/m",
  mcpServers: ["mcp-a"],
  codeMode: false,
  scrollPos: 0,
  created_at: "2024-01-01T00:00:00+08:00",
  updated_at: "2024-01-01T00:00:00+08:00",
};

const rec = (i: number, role = i % 2 ? "assistant" : "user"): ChatMessageRecord => ({
  id: `m-${i}`,
  user_id: "u",
  bot_id: "b1",
  role,
  content: `message ${i}`,
  timestamp: 1000 + i,
});

const ids = { _botId: "b1", _sessionId: "s1" };
const edge = { botId: "b1", sessionId: "s1" };

// What the page shows as taken but not sent: text, files, state, cause.
const unsentOf = (chat: ChatState) => chat.shownUnsent.value.map((u) => [u.m.text, u.m.parts.length, u.waiting ? "waiting" : "failed", u.error]);

// A browser's local storage, shared by the page states of one test (a reload).
function fakeStorage() {
  const kept = new Map<string, string>();
  return { kept, getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v), removeItem: (k: string) => void kept.delete(k) };
}

function setup(extra: Handlers = {}, stored: ChatMessageRecord[] = [rec(0), rec(1)], drafts = draftStore(fakeStorage())) {
  let now = 5000;
  const events = fakeEvents();
  const timers = manualTimers();
  const fake = fakeApi({
    LoadRecentChatMessages: () => stored.slice(-kPageSize),
    IsStreaming: () => false,
    GetSessionContextInfo: () => ({ model: "fake/m", usagePercent: 12 }),
    GetSessionOutputState: () => ({ outputPath: "/out", codeMode: false, exists: true }),
    SendChatStreamWithClientMessageID: () => null,
    SendChatStreamWithPartsAndClientMessageID: () => null,
    StopChat: () => null,
    UpdateSessionScrollPos: () => null,
    ...extra,
  });
  const kept = new Map<string, string>();
  const failures = failureStore({ getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => void kept.set(k, v) });
  const chat = new ChatState({ api: fake.api, on: events.on, timers: timers.timers, now: () => now, failures, drafts, providerUrl: (m: string) => (m.startsWith("fake/") ? "http://fake.invalid/v1" : "") });
  const off = chat.listen();
  return { chat, events, timers, ...fake, off, failures, tick: (ms: number) => (now += ms) };
}

describe("chat state", () => {
  it("opens a session with its newest page, context usage and output folder, then pages back", async () => {
    const stored = Array.from({ length: 120 }, (_, i) => rec(i));
    const { chat, named } = setup(
      {
        LoadChatMessagesBefore: (_b: string, _s: string, _ts: number, id: string, limit: number) => {
          const end = stored.findIndex((m) => m.id === id);
          const start = Math.max(0, end - limit);
          return { messages: stored.slice(start, end), hasMore: start > 0, cursor: "" };
        },
      },
      stored,
    );
    await chat.open("b1", session);
    await settle();
    expect(chat.messages.value.map((m) => m.id)).toEqual(stored.slice(70).map((m) => m.id));
    expect(chat.hasMore.value).toBe(true);
    expect(chat.context.value?.usagePercent).toBe(12);
    expect(chat.output.value?.outputPath).toBe("/out");
    expect(named("GetSessionContextInfo")).toEqual([["b1", "s1", "fake/m"]]);

    await chat.loadOlder();
    expect(named("LoadChatMessagesBefore")[0]).toEqual(["b1", "s1", 1070, "m-70", kPageSize]);
    expect(chat.messages.value).toHaveLength(100);
    expect(chat.hasMore.value).toBe(true);
    await chat.loadOlder();
    expect(chat.messages.value[0].id).toBe("m-0");
    expect(chat.hasMore.value).toBe(false);
    await chat.loadOlder();
    expect(named("LoadChatMessagesBefore")).toHaveLength(2);
  });

  it("shows every message that reads around damage and says that others could not be read", async () => {
    const stored = Array.from({ length: 120 }, (_, i) => rec(i));
    const lost = new Set(["m-30"]);
    const note = "messages.json: 1 damaged place (the first at byte 9), 119 messages readable";
    const readable = () => stored.filter((m) => !lost.has(m.id));
    const before = (_b: string, _s: string, _ts: number, id: string, limit: number) => {
      const all = readable();
      const end = id ? all.findIndex((m) => m.id === id) : all.length;
      const start = Math.max(0, end - limit);
      return { messages: all.slice(start, end), hasMore: start > 0, cursor: "", damaged: note };
    };
    // The newest page reaches no damage; the pages read back say what did not read.
    const first = setup({ LoadChatMessagesBefore: before }, stored);
    await first.chat.open("b1", session);
    await settle();
    expect(first.chat.status.value).toBeNull();
    await first.chat.loadOlder();
    await first.chat.loadOlder();
    expect(first.chat.messages.value.map((m) => m.id)).toEqual(readable().map((m) => m.id));
    expect(first.chat.hasMore.value).toBe(false);
    expect(first.chat.status.value).toEqual({ text: t("chat.damaged", { error: t("chat.damagePlaces", { places: 1, readable: 119 }) }), error: true });

    // A newest page that meets damage fails: the same page read back holds what reads.
    lost.add("m-110");
    const second = setup(
      {
        LoadRecentChatMessages: () => Promise.reject(new Error("parse messages: damaged")),
        LoadChatMessagesBefore: before,
      },
      stored,
    );
    await second.chat.open("b1", session);
    await settle();
    expect(second.named("LoadChatMessagesBefore")[0]).toEqual(["b1", "s1", 0, "", kPageSize]);
    expect(second.chat.messages.value.map((m) => m.id)).toEqual(readable().slice(-kPageSize).map((m) => m.id));
    expect(second.chat.hasMore.value).toBe(true);
    expect(second.chat.status.value).toEqual({ text: t("chat.damaged", { error: t("chat.damagePlaces", { places: 1, readable: 119 }) }), error: true });

    // A failure that is not damage is said as it is.
    const third = setup({
      LoadRecentChatMessages: () => Promise.reject(new Error("read messages: permission denied")),
      LoadChatMessagesBefore: (...a: [string, string, number, string, number]) => ({ ...before(...a), damaged: undefined }),
    });
    await third.chat.open("b1", session);
    await settle();
    expect(third.chat.messages.value).toEqual([]);
    expect(third.chat.status.value?.text).toContain("permission denied");
  });

  it("sends a message and follows the turn's events to the stored answer", async () => {
    const { chat, events, named, tick } = setup();
    await chat.open("b1", session);
    chat.draft.value = "你好";
    expect(await chat.send()).toBe(true);
    const [args] = named("SendChatStreamWithClientMessageID");
    expect(args.slice(0, 5)).toEqual(["你好", "fake/m", "b1", "s1", ["mcp-a"]]);
    const clientId = args[5] as string;
    expect(chat.messages.value.at(-1)).toMatchObject({ id: clientId, role: "user", content: "你好" });
    expect(chat.draft.value).toBe("");
    expect(chat.busy.value).toBe(true);

    events.emit("chat:stream-start", edge);
    events.emit("chat:delta", { ...ids, content: "Hel" });
    events.emit("chat:delta", { ...ids, reasoningContentDelta: "think" });
    // Another session's events are not this one's.
    events.emit("chat:delta", { _botId: "b1", _sessionId: "s2", content: "XX" });
    events.emit("chat:delta", { ...ids, content: "lo" });
    events.emit("chat:step", { ...ids, type: "tool_call", toolCallId: "c1", toolName: "artifact_write", intent: "写入" });
    tick(250);
    events.emit("chat:step", { ...ids, type: "tool_result", toolCallId: "c1", toolName: "artifact_write", content: "{}" });
    const live = chat.live.value!;
    expect([live.content.value, live.reasoning.value, live.phase.value]).toEqual(["Hello", "think", "streaming"]);
    expect(live.steps.value).toHaveLength(2);
    events.emit("chat:delta", { ...ids, content: "", clear: true });
    expect(live.content.value).toBe("");

    const steps = [{ type: "tool_call", toolCallId: "c1" }];
    events.emit("chat:done", { ...ids, content: "Hello!", model: "fake/m", id: "a-77", messageId: "a-77", tokensUsed: 30, steps, completedAt: 9000 });
    expect(chat.live.value).toBeNull();
    expect(chat.messages.value.at(-1)).toMatchObject({ id: "a-77", role: "assistant", content: "Hello!", tokensUsed: 30, steps });
    expect(chat.toolTimes.get("a-77")?.get("c1")).toEqual({ start: 5000, end: 5250 });
    // The stream end that follows finds nothing to read again.
    events.emit("chat:stream-end", edge);
    await settle();
    expect(named("LoadRecentChatMessages")).toHaveLength(1);
  });

  it("says when a turn went without messages of its history that could not be read", async () => {
    const { chat, events } = setup();
    await chat.open("b1", session);
    chat.draft.value = "whole";
    expect(await chat.send()).toBe(true);
    events.emit("chat:stream-start", edge);
    expect(chat.status.value).toBeNull();
    events.emit("chat:done", { ...ids, content: "ok", id: "a-1" });
    events.emit("chat:stream-end", edge);
    await settle();

    const note = "messages.json: 1 damaged place (the first at byte 9), 5 messages readable";
    chat.draft.value = "damaged";
    expect(await chat.send()).toBe(true);
    events.emit("chat:stream-start", { ...edge, damaged: note });
    expect(chat.status.value).toEqual({ text: t("chat.turnDamaged", { error: t("chat.damagePlaces", { places: 1, readable: 5 }) }), error: true });
    // Another session's damage is not this one's.
    chat.status.value = null;
    events.emit("chat:stream-start", { botId: "b1", sessionId: "s2", damaged: note });
    expect(chat.status.value).toBeNull();
  });

  it("stops a turn: Stop, the stopped event, then the stored messages replace the streamed one", async () => {
    let stored = [rec(0), rec(1)];
    const { chat, events, named } = setup({ LoadRecentChatMessages: () => stored });
    await chat.open("b1", session);
    chat.draft.value = "slow";
    await chat.send();
    const userId = chat.messages.value.at(-1)!.id;
    events.emit("chat:delta", { ...ids, content: "part" });
    await chat.stop();
    expect(named("StopChat")).toEqual([["b1", "s1"]]);
    expect(chat.live.value?.phase.value).toBe("stopping");
    events.emit("chat:stopped", { ...ids, ...edge, content: "", immediate: true });
    expect(chat.live.value?.phase.value).toBe("stopped");
    expect(named("LoadRecentChatMessages")).toHaveLength(1);
    stored = [...stored, { ...rec(2, "user"), id: userId }, { ...rec(3), id: "a-1", content: "part\n\n[已停止]" }];
    events.emit("chat:stream-end", edge);
    await settle();
    expect(chat.live.value).toBeNull();
    expect(chat.messages.value.map((m) => m.id)).toEqual(["m-0", "m-1", userId, "a-1"]);
  });

  it("reads the stored messages at once when Stop found no running turn", async () => {
    const { chat, events, named } = setup();
    await chat.open("b1", session);
    chat.draft.value = "x";
    await chat.send();
    events.emit("chat:stopped", { ...ids, ...edge, content: "" });
    await settle();
    expect(named("LoadRecentChatMessages")).toHaveLength(2);
    expect(chat.live.value).toBeNull();
  });

  it("shows a turn's error, and a send the application refused", async () => {
    const { chat, events, named } = setup({ SendChatStreamWithPartsAndClientMessageID: () => Promise.reject(new Error("agent busy")) });
    await chat.open("b1", session);
    chat.draft.value = "x";
    await chat.send();
    events.emit("chat:error", { ...ids, error: "model down" });
    expect(chat.live.value?.phase.value).toBe("failed");
    expect(chat.status.value).toEqual({ text: "回复失败：回答失败了", error: true });
    events.emit("chat:stream-end", edge);
    await settle();
    expect(chat.live.value).toBeNull();

    chat.draft.value = "with a file";
    chat.addAttachments([{ type: "file_base64", base64: "eA==", name: "a.txt", mediaType: "text/plain" }]);
    expect(await chat.send()).toBe(false);
    // The text went first, as a part of its own.
    expect(named("SendChatStreamWithPartsAndClientMessageID")[0][5]).toEqual([
      { type: "text", text: "with a file" },
      { type: "file_base64", base64: "eA==", name: "a.txt", mediaType: "text/plain" },
    ]);
    expect(chat.status.value?.text).toBe("发送失败：agent busy");
    expect(chat.messages.value.some((m) => m.content === "with a file")).toBe(false);
    // What was typed and attached stays in the conversation, as not sent, for another try.
    expect(unsentOf(chat)).toEqual([["with a file", 1, "failed", "agent busy"]]);
    expect([chat.draft.value, chat.attachments.value.length]).toEqual(["", 0]);
  });

  // The host takes a moment to accept a turn; the user goes on typing meanwhile, and on after
  // the answer. A refused message stays whole in the conversation, as not sent; the field
  // holds what was typed since, never joined to it.
  const refused = () => Promise.reject(new Error("agent busy"));
  it.each([
    ["accepted", () => null, "Typed after send", []],
    ["refused, with something typed", refused, "Typed after send", [["first message", 0, "failed", "agent busy"]]],
    ["refused, with nothing typed", refused, "", [["first message", 0, "failed", "agent busy"]]],
  ])("empties the field as it sends; what is typed meanwhile stays (%s)", async (_what, answer, typed, unsent) => {
    let accept = () => {};
    const accepted = new Promise<void>((r) => (accept = r));
    const { chat } = setup({
      SendChatStreamWithClientMessageID: async () => {
        await accepted;
        return answer();
      },
    });
    await chat.open("b1", session);
    chat.draft.value = "first message";
    const sent = chat.send();
    expect(chat.draft.value).toBe("");
    chat.draft.value = typed;
    accept();
    await sent;
    chat.draft.value += "and more";
    expect(chat.draft.value).toBe(`${typed}and more`);
    expect(unsentOf(chat)).toEqual(unsent);
  });

  it("keeps each session's draft and edit across switches and a reload", async () => {
    const storage = fakeStorage();
    const two = { ...session, id: "s2" };
    const handlers = { DeleteChatMessagesFrom: () => null, SendChatStreamWithClientMessageID: refused };
    // Stored only when the store's time comes, the switch or the page hiding: no timer fires here.
    const { chat } = setup(handlers, [rec(0), rec(1)], draftStore(storage, manualTimers().timers));
    await chat.open("b1", session);
    chat.draft.value = "draft one";
    chat.addAttachments([{ type: "file_base64", base64: "eA==", name: "a.txt", mediaType: "text/plain" }]);
    await chat.open("b1", two);
    expect([chat.draft.value, chat.attachments.value.length]).toEqual(["", 0]);
    chat.draft.value = "draft two";
    await chat.open("b1", session);
    expect([chat.draft.value, chat.attachments.value.length]).toEqual(["draft one", 1]);
    // Edit sets the draft aside; Cancel edit brings it back.
    chat.edit("m-0");
    expect(chat.draft.value).toBe("message 0");
    chat.draft.value = "message 0, changed";
    chat.cancelEdit();
    expect([chat.editing.value, chat.draft.value, chat.attachments.value.length]).toEqual([null, "draft one", 1]);
    // A switch while editing keeps the edit as typed, and the draft it set aside.
    chat.edit("m-0");
    chat.draft.value = "message 0, half changed";
    await chat.open("b1", two);
    expect(chat.draft.value).toBe("draft two");
    // A message the application refused in the second session.
    chat.draft.value = "refused one";
    expect(await chat.send()).toBe(false);
    chat.draft.value = "draft two again";
    await chat.open("b1", session);
    expect([chat.editing.value, chat.draft.value, chat.attachments.value.length, unsentOf(chat)]).toEqual(["m-0", "message 0, half changed", 0, []]);
    chat.draft.value += " and more";

    // A reload (the page hides first): a new page state over the same storage.
    chat.flushDrafts();
    const again = setup(handlers, [rec(0), rec(1)], draftStore(storage, manualTimers().timers)).chat;
    await again.open("b1", session);
    expect([again.editing.value, again.draft.value]).toEqual(["m-0", "message 0, half changed and more"]);
    // Cancel edit brings the draft back, and the edit is not kept any more.
    again.cancelEdit();
    expect([again.editing.value, again.draft.value]).toEqual([null, "draft one"]);
    await again.open("b1", two);
    expect([again.draft.value, unsentOf(again)]).toEqual(["draft two again", [["refused one", 0, "failed", "agent busy"]]]);
    // Edit puts it back in the field before what is typed there, on a line of its own.
    again.toField(again.shownUnsent.value[0]);
    expect([again.draft.value, unsentOf(again)]).toEqual(["refused one\ndraft two again", []]);
    await again.open("b1", session);
    expect([again.editing.value, again.draft.value, unsentOf(again)]).toEqual([null, "draft one", []]);
    expect([...storage.kept.keys()].filter((k) => k.startsWith("kelvanto.unsent:") || k.startsWith("kelvanto.edit:"))).toEqual([]);
  });

  it("stores what is typed at most once per interval, the last text, and at once on a switch", async () => {
    const storage = fakeStorage();
    let writes = 0;
    const counted = { ...storage, setItem: (k: string, v: string) => (writes++, storage.setItem(k, v)) };
    const timers = manualTimers();
    const { chat } = setup({}, [rec(0), rec(1)], draftStore(counted, timers.timers));
    await chat.open("b1", session);
    for (const c of "typed") chat.draft.value += c;
    expect([writes, timers.pending().map((t) => t.ms)]).toEqual([0, [kDraftStoreDelayMs]]);
    timers.fire();
    expect([writes, storage.kept.get("kelvanto.draft:b1/s1")]).toEqual([1, "typed"]);
    // An edit is stored the same way; the switch stores the last words at once.
    chat.draft.value += "!";
    chat.edit("m-0");
    chat.draft.value = "message 0, better";
    await chat.open("b1", { ...session, id: "s2" });
    expect([storage.kept.get("kelvanto.draft:b1/s1"), JSON.parse(storage.kept.get("kelvanto.edit:b1/s1") ?? "null")]).toEqual([
      "typed!",
      { editing: "m-0", text: "message 0, better", parts: [], at: rec(0).timestamp },
    ]);
  });

  it("says what did not read of a conversation in the page's words, without the file or its bytes", () => {
    const note = "messages.json: 2 damaged places (the first at byte 15524), 119 messages readable";
    for (const [lang, want] of [
      ["en", "2 damaged places, 119 messages readable"],
      ["zh-CN", "2 处损坏，119 条消息可读"],
    ] as const) {
      chooseLang(lang);
      expect(damageText(note)).toBe(want);
      expect(damageText("messages.json: 1 damaged place (the first at byte 9), 1 message readable")).toBe(lang === "en" ? "1 damaged place, 1 message readable" : "1 处损坏，1 条消息可读");
    }
    chooseLang("");
    // A note of another shape is shown as it is.
    expect(damageText("read messages: permission denied")).toBe("read messages: permission denied");
  });

  it("words why a draft could not be kept without the file it names", () => {
    const file = "/home/ann/.config/kelvanto/users/1111aaaa/drafts/9f86d081.json";
    expect(draftSaveReason(`SavePageDrafts: write ${file}: no space left on device`)).toBe(t("chat.draftDiskFull"));
    expect(draftSaveReason(`open ${file}: disk quota exceeded`)).toBe(t("chat.draftDiskFull"));
    expect(draftSaveReason(`open ${file}: permission denied`)).toBe(t("chat.draftNoWrite"));
    expect(draftSaveReason(`mkdir ${file}: read-only file system`)).toBe(t("chat.draftNoWrite"));
    expect(draftSaveReason(`write ${file}: input/output error`)).toBe(t("chat.draftWriteFailed"));
    expect(draftSaveReason(`write ${file}: too many open files`)).toBe("too many open files");
    expect(draftSaveReason("the application did not answer")).toBe("the application did not answer");
  });

  it("says when the application cannot keep what is typed (a full disk), and stops saying it once it can", async () => {
    const kDataFile = "/home/ann/.config/kelvanto/users/1111aaaa-1111-4111-8111-111111111111/drafts/9f86d081884c7d65.json.tmp-77";
    let full = true;
    const host = {
      read: async () => ({}),
      save: async (changes: Record<string, string>) => {
        if (full) throw new Error(`write ${kDataFile}: no space left on device`);
        return changes;
      },
    };
    const timers = manualTimers();
    const { chat } = setup({}, [rec(0), rec(1)], draftStore(fakeStorage(), timers.timers, kDraftStoreDelayMs, host));
    await chat.open("b1", session);
    chat.draft.value = "typed while the disk is full";
    timers.fire();
    await settle();
    expect(chat.status.value?.error).toBe(true);
    // Said in the page's words, without the data folder's path, the user's id or the file's name.
    expect(chat.status.value?.text).toContain(t("chat.draftDiskFull"));
    for (const part of ["/home", "1111aaaa", "9f86d081", "space left"]) expect(chat.status.value?.text).not.toContain(part);
    expect(chat.draft.value).toBe("typed while the disk is full");
    // Space again: the next write takes what was refused along, and the notice goes.
    full = false;
    chat.draft.value += "!";
    timers.fire();
    await settle();
    expect(chat.status.value).toBe(null);
  });

  it("keeps a failed turn marked, with its cause, after the page is loaded again", async () => {
    const stored = [rec(0), rec(1)];
    const { chat, events, api, failures } = setup({
      // The application stores the user's message under the page's identifier.
      SendChatStreamWithClientMessageID: (text: string, _m: string, _b: string, _s: string, _mcp: string[], id: string) =>
        void stored.push({ ...rec(2), id, content: text }),
    }, stored);
    await chat.open("b1", session);
    chat.draft.value = "hello";
    await chat.send();
    const asked = stored[2].id;
    expect(unanswered(chat.messages.value, chat.busy.value).has(asked)).toBe(false);
    events.emit("chat:error", { ...ids, error: "network error: failed to reach API server" });
    events.emit("chat:stream-end", edge);
    await settle();
    expect(chat.messages.value.map((m) => m.id)).toEqual(["m-0", "m-1", asked]);
    expect([...unanswered(chat.messages.value, chat.busy.value)]).toEqual([asked]);
    expect(chat.status.value?.text).toBe("回复失败：服务器没有响应");

    // A reload: another page state over the same history and the same kept causes.
    const again = new ChatState({ api, on: fakeEvents().on, timers: manualTimers().timers, now: () => 9000, failures, providerUrl: () => "" });
    await again.open("b1", session);
    expect([...unanswered(again.messages.value, false)]).toEqual([asked]);
    // With the address of the session model's provider, which the error did not name.
    expect(again.failureOf(asked)).toBe("network error: failed to reach API server (http://fake.invalid/v1)");
    expect(again.failureOf("m-0")).toBe("");
  });

  it("names the session's provider when the model client reports a missing key under its protocol", async () => {
    const stored = [rec(0), rec(1)];
    const { chat, events } = setup({
      SendChatStreamWithClientMessageID: (text: string, _m: string, _b: string, _s: string, _mcp: string[], id: string) =>
        void stored.push({ ...rec(2), id, content: text }),
    }, stored);
    await chat.open("b1", session);
    chat.draft.value = "hello";
    await chat.send();
    const live = chat.live.value!;
    events.emit("chat:error", { ...ids, error: "openai API key not configured" });
    expect(live.error.value).toBe(`openai API key not configured (provider ${session.model!.split("/")[0]})`);
    events.emit("chat:stream-end", edge);
    await settle();
    expect(chat.failureOf(stored[2].id)).toContain(`(provider ${session.model!.split("/")[0]})`);
  });

  it("finds the unanswered user messages of a history", () => {
    const list = (roles: string) => [...roles].map((r, i) => ({ id: `m${i}`, role: r === "u" ? "user" : "assistant" }));
    expect([...unanswered(list("uaua"), false)]).toEqual([]);
    expect([...unanswered(list("uuau"), false)]).toEqual(["m0", "m3"]);
    // The last one is being answered.
    expect([...unanswered(list("uau"), true)]).toEqual([]);
    // The part of an answer a failed turn kept answers nothing; a stopped answer and a crash's
    // mark stay answers, as they always were.
    const after = (content: string) => [
      { id: "q", role: "user" },
      { id: "a", role: "assistant", content },
    ];
    expect([...unanswered(after("half an answer\n\n[已中断]"), false)]).toEqual(["q"]);
    expect([...unanswered(after("half an answer\n\n[已停止]"), false)]).toEqual([]);
    expect([...unanswered(after("[已中断]"), false)]).toEqual([]);
    expect([...unanswered([...after("half\n\n[已中断]"), { id: "q2", role: "user" }], true)]).toEqual(["q"]);
  });

  it("picks up a running turn after a reload and applies what arrived while it was read", async () => {
    let answerSnapshot!: (v: unknown) => void;
    const { chat, events } = setup({
      IsStreaming: () => true,
      GetChatStreamSnapshot: () => new Promise((r) => (answerSnapshot = r)),
    });
    const opening = chat.open("b1", session);
    await settle();
    // Events while the snapshot is read: the first two are already in it.
    events.emit("chat:delta", { ...ids, content: "B" });
    events.emit("chat:delta", { ...ids, reasoningContentDelta: "r2" });
    events.emit("chat:delta", { ...ids, content: "C" });
    events.emit("chat:step", { ...ids, type: "tool_call", toolCallId: "c1", toolName: "x" });
    answerSnapshot({
      active: true,
      assistantId: "stream-42",
      content: "AB",
      reasoningContent: "r1r2",
      startedAt: 4200,
      model: "fake/m",
      steps: [{ type: "tool_call", toolCallId: "c1", toolName: "x" }],
    });
    await opening;
    const live = chat.live.value!;
    expect([live.id, live.content.value, live.reasoning.value, live.startedAt]).toEqual(["stream-42", "ABC", "r1r2", 4200]);
    expect(live.steps.value).toHaveLength(1);
    expect(chat.follow.value).toBe(1);
    events.emit("chat:delta", { ...ids, content: "D" });
    expect(live.content.value).toBe("ABCD");
  });

  it("leaves a turn that ended while its snapshot was read", async () => {
    let answerSnapshot!: (v: unknown) => void;
    const { chat, events } = setup({ IsStreaming: () => true, GetChatStreamSnapshot: () => new Promise((r) => (answerSnapshot = r)) });
    const opening = chat.open("b1", session);
    await settle();
    events.emit("chat:done", { ...ids, content: "all", id: "a-1" });
    answerSnapshot({ active: true, assistantId: "stream-1", content: "al" });
    await opening;
    expect(chat.live.value).toBeNull();
    expect(chat.messages.value.at(-1)?.id).toBe("a-1");
  });

  it("deletes from a message, and resends a user message with its parts", async () => {
    const parts = [{ type: "image_base64", base64: "AA==", mediaType: "image/png", name: "p.png" }];
    const stored = [rec(0), rec(1), { ...rec(2), content: "[图片]", parts }, rec(3), { ...rec(4), content: "看图", parts: [{ type: "text", text: "看图" }, ...parts] }, rec(5)];
    const { chat, named } = setup({ DeleteChatMessagesFrom: () => null }, stored);
    await chat.open("b1", session);
    expect(await chat.deleteFrom("m-1")).toBe(true);
    expect(chat.messages.value.map((m) => m.id)).toEqual(["m-0"]);

    await chat.open("b1", session);
    expect(await chat.resend("m-3")).toBe(true);
    expect(named("DeleteChatMessagesFrom").at(-1)).toEqual(["b1", "s1", "m-2"]);
    const [sent] = named("SendChatStreamWithPartsAndClientMessageID");
    expect(sent.slice(0, 6)).toEqual(["", "fake/m", "b1", "s1", ["mcp-a"], parts]);
    expect(chat.messages.value.map((m) => m.role)).toEqual(["user", "assistant", "user"]);
    // A message sent with its text as a part gets it once again.
    await chat.open("b1", session);
    await chat.resend("m-5");
    expect(named("SendChatStreamWithPartsAndClientMessageID")[1][5]).toEqual([{ type: "text", text: "看图" }, ...parts]);
  });

  // A photo too large for its page arrives as a mark: sending it again, editing it or opening
  // it reads it whole first, and a read that fails deletes and sends nothing.
  it("reads a photo its page left out before it is sent again, edited or shown", async () => {
    const whole = { type: "image_base64", base64: "iVBORw0K", mediaType: "image/png", name: "big.png" };
    const mark = { type: "image_base64", mediaType: "image/png", name: "big.png", meta: { leftOut: 3_400_000 } };
    const small = { type: "image_base64", base64: "AA==", mediaType: "image/jpeg", name: "s.jpg" };
    const stored = [rec(0), rec(1), { ...rec(2), content: "[图片]", parts: [small, mark] }, rec(3)];
    let failing = true;
    const { chat, named } = setup(
      {
        DeleteChatMessagesFrom: () => null,
        LoadChatMessagePart: (_b: string, _s: string, id: string, ts: number, i: number) =>
          failing ? Promise.reject(new Error("gone")) : id === "m-2" && ts === 1002 && i === 1 ? whole : Promise.reject(new Error(`no part ${i}`)),
      },
      stored,
    );
    await chat.open("b1", session);

    expect(await chat.resend("m-3")).toBe(false);
    expect(named("DeleteChatMessagesFrom")).toEqual([]);
    expect(named("SendChatStreamWithPartsAndClientMessageID")).toEqual([]);
    expect(chat.status.value?.text).toContain("gone");
    await chat.edit("m-2");
    expect(chat.editing.value).toBeNull();

    failing = false;
    await chat.openPicture(chat.messages.value[2], 0);
    expect(chat.picture.value).toEqual({ name: "s.jpg", url: "data:image/jpeg;base64,AA==" });
    expect(named("LoadChatMessagePart")).toHaveLength(2);
    await chat.openPicture(chat.messages.value[2], 1);
    expect(chat.picture.value).toEqual({ name: "big.png", url: "data:image/png;base64,iVBORw0K" });
    await chat.edit("m-2");
    expect([chat.editing.value, chat.attachments.value]).toEqual(["m-2", [small, whole]]);
    chat.cancelEdit();
    expect(await chat.resend("m-3")).toBe(true);
    expect(named("SendChatStreamWithPartsAndClientMessageID")[0][5]).toEqual([small, whole]);
    expect(named("DeleteChatMessagesFrom")).toEqual([["b1", "s1", "m-2"]]);
  });

  // A photo left out of the page takes a while to arrive: the page says so until it is there.
  it("says a left-out photo is being read while it arrives", async () => {
    const whole = { type: "image_base64", base64: "iVBORw0K", mediaType: "image/png", name: "big.png" };
    const mark = { type: "image_base64", mediaType: "image/png", name: "big.png", meta: { leftOut: 3_400_000 } };
    let arrive: (p: unknown) => void = () => {};
    const { chat } = setup({ LoadChatMessagePart: () => new Promise((r) => (arrive = r)) }, [rec(0), rec(1), { ...rec(2), parts: [mark] }, rec(3)]);
    await chat.open("b1", session);
    const opening = chat.openPicture(chat.messages.value[2], 0);
    await settle();
    expect(chat.status.value).toEqual({ text: t("chat.partReading"), error: false });
    arrive(whole);
    await opening;
    expect([chat.status.value, chat.picture.value?.name]).toEqual([null, "big.png"]);
  });

  // Deleting stops the session's turn first; with none running the application still says
  // "chat:stopped" (not immediate), and the page reads the stored list while the resent
  // message is already on its way. That late read must not drop the new message.
  it.each([
    ["send again on the user message", "m-2"],
    ["regenerate on the answer", "m-3"],
  ])("keeps the resent user message shown: %s", async (_name, target) => {
    let stored = [rec(0), rec(1), rec(2), rec(3)];
    let answerRead: () => void = () => {};
    const { chat, events } = setup(
      {
        DeleteChatMessagesFrom: (_b: string, _s: string, id: string) => {
          stored = stored.slice(0, stored.findIndex((m) => m.id === id));
          events.emit("chat:stopped", { ...ids, ...edge, content: "" });
          return null;
        },
        LoadRecentChatMessages: () => {
          const snapshot = [...stored];
          return new Promise<ChatMessageRecord[]>((r) => (answerRead = () => r(snapshot)));
        },
      },
    );
    const opening = chat.open("b1", session);
    await settle();
    answerRead();
    await opening;
    expect(await chat.resend(target)).toBe(true);
    // The stopped event's read answers after the new turn began.
    answerRead();
    await settle();
    expect(chat.messages.value.map((m) => [m.role, m.content])).toEqual([
      ["user", "message 0"],
      ["assistant", "message 1"],
      ["user", "message 2"],
    ]);
    expect(chat.live.value?.running).toBe(true);
    events.emit("chat:done", { ...ids, content: "again", id: "a-9" });
    expect(chat.messages.value.map((m) => m.role)).toEqual(["user", "assistant", "user", "assistant"]);
  });

  // The same stopped event may arrive only once the new send is on its way, and its read may
  // be answered before the application stored the new message.
  it("drops a stored-list read that overlaps a send", async () => {
    let stored = [rec(0), rec(1), rec(2), rec(3)];
    let answerRead: () => void = () => {};
    let answerSend: () => void = () => {};
    const { chat, events } = setup({
      DeleteChatMessagesFrom: (_b: string, _s: string, id: string) => {
        stored = stored.slice(0, stored.findIndex((m) => m.id === id));
        return null;
      },
      SendChatStreamWithClientMessageID: () => {
        events.emit("chat:stopped", { ...ids, ...edge, content: "" });
        return new Promise((r) => (answerSend = () => r(null)));
      },
      LoadRecentChatMessages: () => {
        const snapshot = [...stored];
        return new Promise<ChatMessageRecord[]>((r) => (answerRead = () => r(snapshot)));
      },
    });
    const opening = chat.open("b1", session);
    await settle();
    answerRead();
    await opening;
    const resending = chat.resend("m-2");
    await settle();
    answerRead();
    await settle();
    answerSend();
    expect(await resending).toBe(true);
    expect(chat.messages.value.map((m) => [m.role, m.content])).toEqual([
      ["user", "message 0"],
      ["assistant", "message 1"],
      ["user", "message 2"],
    ]);
    expect(chat.live.value?.running).toBe(true);
  });

  // Two tabs over one application, which writes an entry only over the value a page saw.
  it("what one tab sent ends its draft and its edit in another tab too; words the other typed stay there", async () => {
    const kept = new Map<string, string>();
    const host = {
      read: async () => Object.fromEntries(kept),
      save: async (changes: Record<string, string>) => {
        for (const [k, v] of Object.entries(changes)) v === "" ? kept.delete(k) : kept.set(k, v);
      },
      saveOver: async (changes: Record<string, string>, bases: Record<string, string>) => {
        const refused: Record<string, string> = {};
        for (const [k, v] of Object.entries(changes)) {
          if (k in bases && (kept.get(k) ?? "") !== bases[k] && (kept.get(k) ?? "") !== v) refused[k] = kept.get(k) ?? "";
          else v === "" ? kept.delete(k) : kept.set(k, v);
        }
        return refused;
      },
    };
    const stored = [rec(0), rec(1), rec(2), rec(3)];
    const handlers = { DeleteChatMessagesFrom: () => null };
    const tab = async () => {
      const timers = manualTimers();
      const drafts = draftStore(fakeStorage(), timers.timers, kDraftStoreDelayMs, host);
      await drafts.load();
      const t = setup(handlers, stored, drafts);
      await t.chat.open("b1", session);
      return { ...t, store: async () => (timers.fire(), await settle()) };
    };
    const answered = async (x: Awaited<ReturnType<typeof tab>>) => {
      x.events.emit("chat:done", { ...ids, content: "ok", id: "a-x" });
      x.events.emit("chat:stream-end", edge);
      await settle();
    };
    // The ordinary case: one tab sends what it typed, and its field is empty.
    const a = await tab();
    a.chat.draft.value = "alpha words from tab A";
    await a.store();
    expect(await a.chat.send()).toBe(true);
    await answered(a);
    expect([a.chat.draft.value, kept.has("kelvanto.draft:b1/s1")]).toEqual(["", false]);
    // Tab B added words to A's before A sent: only B's stay, in A's field too.
    a.chat.draft.value = "alpha words from tab A";
    await a.store();
    const b = await tab();
    expect(b.chat.draft.value).toBe("alpha words from tab A");
    b.chat.draft.value += " plus beta from B";
    await b.store();
    expect(await a.chat.send()).toBe(true);
    await answered(a);
    expect(a.named("SendChatStreamWithClientMessageID").at(-1)?.[0]).toBe("alpha words from tab A");
    expect([a.chat.draft.value, kept.get("kelvanto.draft:b1/s1")]).toEqual([" plus beta from B", " plus beta from B"]);

    // An edit A sends while B shows it: B's next key ends it there, keeps the key as its draft.
    a.chat.draft.value = "";
    await a.store();
    a.chat.edit("m-2");
    a.chat.draft.value = "message 2 and the worms are thriving";
    await a.store();
    const c = await tab();
    expect([c.chat.editing.value, c.chat.draft.value]).toEqual(["m-2", "message 2 and the worms are thriving"]);
    expect(await a.chat.send()).toBe(true);
    await answered(a);
    expect(kept.has("kelvanto.edit:b1/s1")).toBe(false);
    c.chat.draft.value += "!";
    await c.store();
    expect([c.chat.editing.value, c.chat.draft.value, c.chat.status.value?.text]).toEqual([null, "!", t("chat.editEndedElsewhere")]);
    expect([kept.has("kelvanto.edit:b1/s1"), kept.get("kelvanto.draft:b1/s1")]).toEqual([false, "!"]);
    const d = await tab();
    expect([d.chat.editing.value, d.chat.draft.value]).toEqual([null, "!"]);
  });

  it("edits a user message: its text goes to the composer, and sending replaces it and what followed", async () => {
    const stored = [rec(0), rec(1), rec(2), rec(3)];
    const { chat, named } = setup({ DeleteChatMessagesFrom: () => null }, stored);
    await chat.open("b1", session);
    chat.draft.value = "half typed";
    chat.edit("m-1"); // an answer cannot be edited
    expect(chat.editing.value).toBeNull();
    chat.edit("m-2");
    expect([chat.editing.value, chat.draft.value]).toEqual(["m-2", "message 2"]);
    chat.draft.value = "message 2, better";
    expect(await chat.send()).toBe(true);
    expect(named("DeleteChatMessagesFrom")).toEqual([["b1", "s1", "m-2"]]);
    expect(named("SendChatStreamWithClientMessageID")[0][0]).toBe("message 2, better");
    expect(chat.messages.value.map((m) => m.content)).toEqual(["message 0", "message 1", "message 2, better"]);
    // The draft the edit set aside is back.
    expect([chat.editing.value, chat.draft.value]).toEqual([null, "half typed"]);
  });

  it("keeps an edit whose delete failed as not sent; Edit makes it an edit again", async () => {
    const { chat, named } = setup({ DeleteChatMessagesFrom: () => Promise.reject(new Error("disk full")) }, [rec(0), rec(1)]);
    await chat.open("b1", session);
    chat.draft.value = "half typed";
    chat.edit("m-0");
    chat.draft.value = "changed";
    expect(await chat.send()).toBe(false);
    expect(named("SendChatStreamWithClientMessageID")).toEqual([]);
    expect([chat.editing.value, chat.draft.value, chat.messages.value.length, unsentOf(chat)]).toEqual([null, "half typed", 2, [["changed", 0, "failed", ""]]]);
    chat.toField(chat.shownUnsent.value[0]);
    expect([chat.editing.value, chat.draft.value, unsentOf(chat)]).toEqual(["m-0", "changed", []]);
    chat.cancelEdit();
    expect([chat.editing.value, chat.draft.value]).toEqual([null, "half typed"]);
  });

  // The application no longer holds the edited message (deleted in another tab): the edit is
  // sent as a message of its own, said in the page's words, and nothing is left as not sent.
  it("sends an edit whose message was deleted elsewhere as a message of its own", async () => {
    const { chat, named } = setup({ DeleteChatMessagesFrom: (_b: string, _s: string, id: string) => Promise.reject(new Error(`message ${id} not found`)) }, [rec(0), rec(1), rec(2), rec(3)]);
    await chat.open("b1", session);
    chat.draft.value = "half typed";
    chat.edit("m-2");
    chat.draft.value = "message 2, better";
    expect(await chat.send()).toBe(true);
    expect(named("SendChatStreamWithClientMessageID")[0][0]).toBe("message 2, better");
    expect(chat.messages.value.map((m) => m.content)).toEqual(["message 0", "message 1", "message 2, better"]);
    expect([chat.editing.value, chat.draft.value, unsentOf(chat)]).toEqual([null, "half typed", []]);
    expect(chat.status.value).toEqual({ text: t("chat.editSentAsNew"), error: false });
    expect(chat.status.value?.text).not.toContain("m-2");
  });

  // An edit's photo is kept by its place in the message, not whole; an edit read back from
  // that (another browser) reads the photo from the message when it is sent. When the message
  // went with its photo, the words go back to the field with the reason, and nothing is left
  // to retry.
  it("keeps an edit's photo by reference and reads it when the edit is sent", async () => {
    const whole = { type: "image_base64", base64: "iVBORw0K".repeat(1000), mediaType: "image/png", name: "big.png" };
    const stored = [rec(0), rec(1), { ...rec(2), parts: [{ type: "text", text: "message 2" }, whole] }, rec(3)];
    const storage = fakeStorage();
    const timers = manualTimers();
    let gone = false;
    const handlers = {
      DeleteChatMessagesFrom: () => null,
      LoadChatMessagePart: (_b: string, _s: string, id: string, ts: number, i: number) =>
        gone ? Promise.reject(new Error(`message ${id} not found`)) : id === "m-2" && ts === 1002 && i === 1 ? whole : Promise.reject(new Error(`no part ${i}`)),
    };
    const first = setup(handlers, stored, draftStore(storage, timers.timers)).chat;
    await first.open("b1", session);
    first.edit("m-2");
    first.draft.value = "message 2, better";
    first.flushDrafts();
    const kept = storage.kept.get("kelvanto.edit:b1/s1") ?? "";
    expect(kept).toContain("message 2, better");
    expect(kept).not.toContain(whole.base64);

    const { chat, named } = setup(handlers, stored, draftStore(storage, manualTimers().timers));
    await chat.open("b1", session);
    expect([chat.editing.value, chat.attachments.value.map((p) => [p.name, p.base64])]).toEqual(["m-2", [["big.png", undefined]]]);
    expect(await chat.send()).toBe(true);
    expect(named("SendChatStreamWithPartsAndClientMessageID")[0][5]).toEqual([{ type: "text", text: "message 2, better" }, whole]);

    const late = setup(handlers, stored, draftStore(storage, manualTimers().timers)).chat;
    storage.setItem("kelvanto.edit:b1/s1", kept);
    await late.open("b1", session);
    gone = true;
    expect(await late.send()).toBe(false);
    expect([late.editing.value, late.draft.value, unsentOf(late)]).toEqual([null, "message 2, better", []]);
    expect(late.status.value).toEqual({ text: t("chat.editFilesGone"), error: true });
  });

  // Words typed while the user had no bot go with the first conversation opened once a bot
  // exists, shown in its field; with no bot opened they stay where they are.
  it("takes the words typed before any bot into the first bot's conversation", async () => {
    const storage = fakeStorage();
    const drafts = draftStore(storage, manualTimers().timers);
    const { chat } = setup({}, [rec(0), rec(1)], drafts);
    await chat.open("", null);
    chat.draft.value = "what clay body suits a cone six glaze firing";
    await chat.open("", null);
    expect(chat.draft.value).toBe("what clay body suits a cone six glaze firing");
    drafts.setText("potter/", "");
    await chat.open("potter", null);
    expect(chat.draft.value).toBe("what clay body suits a cone six glaze firing");
    chat.flushDrafts();
    expect([storage.kept.get("kelvanto.draft:/"), storage.kept.get("kelvanto.draft:potter/")]).toEqual([undefined, "what clay body suits a cone six glaze firing"]);
    await chat.open("potter", session);
    expect(chat.draft.value).toBe("");
  });

  it("keeps a session's draft when it opens while the user types ahead (Chat on a bot)", async () => {
    const { chat } = setup();
    const two = { ...session, id: "s2" };
    await chat.open("b1", session);
    chat.draft.value = "kept";
    await chat.open("b1", two);
    chat.leaveDraft();
    chat.draft.value = "typed ahead";
    await chat.whileTypingAhead(() => chat.open("b1", session));
    expect(chat.draft.value).toBe("kept\ntyped ahead");
    await chat.open("b1", two);
    await chat.open("b1", session);
    expect(chat.draft.value).toBe("kept\ntyped ahead");
  });

  it("stores the scroll position at most once per interval, the latest one", async () => {
    const { chat, timers, named } = setup();
    await chat.open("b1", session);
    chat.noteScroll(0.4);
    chat.noteScroll(0.6);
    expect(timers.pending().map((t) => t.ms)).toEqual([kScrollSaveDelayMs]);
    timers.fire();
    chat.noteScroll(0.9);
    expect(named("UpdateSessionScrollPos")).toEqual([["b1", "s1", 0.6]]);
    // Leaving the session stores what waits.
    await chat.open("b1", null);
    expect(named("UpdateSessionScrollPos")).toEqual([["b1", "s1", 0.6], ["b1", "s1", 0.9]]);
    expect(timers.pending()).toEqual([]);
  });

  it("switches the output folder's branch, and says why the folder dialog failed", async () => {
    const { chat, named } = setup({
      SwitchSessionOutputBranch: (_b: string, _s: string, branch: string) => ({ outputPath: "/out", codeMode: false, exists: true, git: { isRepo: true, branch, dirty: false } }),
      SelectSessionOutputPath: () => Promise.reject(new Error("folder dialogs need the desktop window")),
    });
    await chat.open("b1", session);
    await settle();
    await chat.switchBranch("dev");
    expect(named("SwitchSessionOutputBranch")).toEqual([["b1", "s1", "dev"]]);
    expect(chat.output.value?.git?.branch).toBe("dev");
    await chat.chooseOutput();
    expect(chat.status.value).toEqual({ text: "产出目录操作失败：folder dialogs need the desktop window", error: true });
    expect(chat.output.value?.git?.branch).toBe("dev");
  });

  it("drops replies for a session that is no longer open", async () => {
    const answers: Array<(v: unknown) => void> = [];
    const { chat } = setup({ LoadRecentChatMessages: () => new Promise((r) => answers.push(r)) });
    const first = chat.open("b1", session);
    await settle();
    const second = chat.open("b1", { ...session, id: "s2" });
    await settle();
    answers[0]([rec(0)]);
    await first;
    expect(chat.messages.value).toEqual([]);
    answers[1]([rec(5)]);
    await second;
    expect(chat.messages.value.map((m) => m.id)).toEqual(["m-5"]);
  });

  it("unsubscribes from every event", () => {
    const { events, off } = setup();
    expect(events.count()).toBeGreaterThan(0);
    off();
    expect(events.count()).toBe(0);
  });
});
