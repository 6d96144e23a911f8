import { signal } from "@preact/signals";
import { describe, expect, it } from "vitest";
import type { ChatSessionConfig } from "../../api/generated";
import { fakeApi, fakeEvents, manualTimers, settle, type Handlers } from "../../testing/fakes";
import { BotsState, kSpecialAssistantIDs } from "../bots/state";
import { SessionsState } from "../sessions/state";
import { ChatNavigator } from "./navigator";
import { ChatState } from "./state";

const sess = (id: string, extra: Partial<ChatSessionConfig> = {}): ChatSessionConfig => ({
  id,
  bot_id: "b1",
  title: id,
  desc: "",
  name_locked: false,
  token_total: 0,
  response_total: 0,
  codeMode: false,
  scrollPos: 0,
  created_at: id,
  updated_at: id,
  ...extra,
});

// A model connection the test drives: `connect()` starts one, settled by `finish(ok)`.
function connection(answering: boolean) {
  let pending: Promise<{ ok: boolean; cause?: string }> | null = null;
  let finish = (_ok: boolean, _cause?: string) => {};
  const model = { primary: "p/default", none: !answering };
  return {
    model,
    link: { pending: () => pending, none: () => model.none },
    connect() {
      pending = new Promise((r) => (finish = (ok, cause) => r({ ok, cause })));
      return pending;
    },
    finish(ok: boolean, primary = "", cause = "") {
      if (ok) Object.assign(model, { primary, none: false });
      pending = null;
      finish(ok, cause);
    },
  };
}

function setup(last: { bot: string; sessions: Record<string, string> }, extra: Handlers = {}, link = connection(true)) {
  let list = [sess("s1"), sess("s2")];
  const fake = fakeApi({
    ListBots: () => [{ id: "b1", name: "B1", desc: "", type: "bot", icon: "", created_at: "", sessionSortBy: "updated" }],
    GetBot: () => Promise.reject(new Error("none")),
    TouchBotActive: () => null,
    ListChatSessions: () => list,
    LoadRecentChatMessages: () => [],
    IsStreaming: () => false,
    GetSessionContextInfo: () => null,
    GetSessionOutputState: () => null,
    DeleteChatSession: () => null,
    UpdateChatSession: (p: { session_id: string; title: string }) => sess(p.session_id, { title: p.title }),
    ...extra,
  });
  const events = fakeEvents();
  const bots = new BotsState(fake.api);
  const sessions = new SessionsState(fake.api, events.on);
  const chat = new ChatState({ api: fake.api, on: events.on, timers: manualTimers().timers, now: () => 1 });
  const remembered: Array<[string, string]> = [];
  const layout = {
    lastBotId: signal(last.bot),
    lastSessionByBot: signal<Readonly<Record<string, string>>>(last.sessions),
    remember: (b: string, s: string) => remembered.push([b, s]),
  };
  const nav = new ChatNavigator(bots, sessions, chat, layout as never, { name: () => "Assistant", model: () => link.model.primary }, link.link);
  return { nav, bots, sessions, chat, remembered, setList: (l: ChatSessionConfig[]) => (list = l), link, ...fake };
}

// A user with no bot of their own; the bot the page makes for them is "fresh".
function newcomer(last = "", extra: Handlers = {}, link = connection(true)) {
  let mine: Array<{ id: string; name: string }> = [];
  const made = setup(
    { bot: last, sessions: {} },
    {
      ListBots: () => mine.map((b) => ({ ...b, desc: "", type: "bot", icon: "", created_at: "", sessionSortBy: "" })),
      GetBot: (id: string) => ({ id, name: "日程助理", desc: "", type: "bot", icon: "", avatar: "", model: "", agentType: "assistant" }),
      CreateBot: (p: { name: string }) => {
        mine = [{ id: "fresh", name: p.name }];
        return { id: "fresh", name: p.name };
      },
      ListChatSessions: () => [],
      CreateChatSession: (p: { bot_id: string }) => sess("new", { bot_id: p.bot_id, model: "p/default" }),
      SendChatStreamWithClientMessageID: () => null,
      ...extra,
    },
    link,
  );
  return made;
}

describe("chat navigation", () => {
  it("comes back to the bot and session open last, with the bot's session order", async () => {
    const { nav, bots, sessions, chat, remembered, named } = setup({ bot: "b1", sessions: { b1: "s2" } });
    await bots.load();
    expect(nav.initialBot()).toBe("b1");
    await nav.selectBot("b1");
    expect(named("TouchBotActive")).toEqual([["b1"]]);
    expect(sessions.sortBy.value).toBe("updated");
    expect([sessions.activeId.value, chat.sessionId]).toEqual(["s2", "s2"]);
    expect(remembered).toEqual([["b1", "s2"]]);
  });

  it("starts with the first bot when the one remembered is gone, and with no session when its session is", async () => {
    const { nav, bots, chat } = setup({ bot: "gone", sessions: { b1: "gone" } });
    await bots.load();
    expect(nav.initialBot()).toBe("b1");
    await nav.selectBot("b1");
    expect(chat.session.value).toBeNull();
  });

  it("closes the open session when it is deleted, and follows its record as the list changes", async () => {
    const { nav, bots, sessions, chat } = setup({ bot: "b1", sessions: { b1: "s1" } });
    await bots.load();
    await nav.selectBot("b1");
    const off = nav.follow();
    await sessions.rename("s1", "新标题");
    expect(chat.session.value?.title).toBe("新标题");
    await nav.deleteSession("s1");
    await settle();
    expect([chat.session.value, sessions.activeId.value]).toEqual([null, ""]);
    off();
  });

  it("Chat on a bot opens its remembered session, else its newest, else none until a message is typed", async () => {
    const { nav, chat } = setup({ bot: "", sessions: { b1: "s1" } });
    await nav.chatWith("b1");
    expect(chat.sessionId).toBe("s1");

    const fresh = setup({ bot: "", sessions: {} });
    fresh.setList([sess("s1", { updated_at: "2024-03-01" }), sess("s2", { updated_at: "2024-01-01" })]);
    await fresh.nav.chatWith("b1");
    expect(fresh.chat.sessionId).toBe("s1");

    const none = setup({ bot: "", sessions: {} });
    none.setList([]);
    await none.nav.chatWith("b1");
    // A bot without sessions gets none made before anything is typed.
    expect(none.named("CreateChatSession")).toEqual([]);
    expect([none.chat.botId.value, none.chat.session.value]).toEqual(["b1", null]);
  });

  it("starts a session for a message typed with none open, once however often Enter is pressed", async () => {
    let release = () => {};
    const made = new Promise<void>((r) => (release = r));
    const { nav, bots, chat, sessions, named } = setup(
      { bot: "b1", sessions: {} },
      {
        CreateChatSession: async () => {
          await made;
          return sess("new", { model: "p/m" });
        },
        SendChatStreamWithClientMessageID: () => null,
      },
    );
    await bots.load();
    await nav.selectBot("b1");
    expect(chat.session.value).toBeNull();
    chat.draft.value = "你好";
    const first = nav.send();
    const second = nav.send();
    release();
    expect([await first, await second]).toEqual([true, false]);
    expect(named("CreateChatSession")).toEqual([[{ bot_id: "b1", title: "", desc: "" }]]);
    // The text reaches the new session's turn with its model, though opening it empties the composer.
    expect(named("SendChatStreamWithClientMessageID").map((a) => a.slice(0, 4))).toEqual([["你好", "p/m", "b1", "new"]]);
    expect([chat.sessionId, sessions.activeId.value, chat.draft.value]).toEqual(["new", "new", ""]);
  });

  it("New session: what is typed while it opens stays, and Enter waits for it", async () => {
    let release = () => {};
    const opened = new Promise<void>((r) => (release = r));
    const { nav, bots, chat, named } = setup(
      { bot: "b1", sessions: { b1: "s1" } },
      {
        CreateChatSession: async () => {
          await opened;
          return sess("s3", { model: "p/m" });
        },
        SendChatStreamWithClientMessageID: () => null,
      },
    );
    await bots.load();
    await nav.selectBot("b1");
    chat.draft.value = "left in s1";
    const making = nav.typedAhead(() => nav.newSession());
    expect(chat.draft.value).toBe("");
    chat.draft.value = "hi there you";
    const sent = nav.send();
    release();
    await making;
    expect(await sent).toBe(true);
    // The message went to the new session, not to the one open when it was typed.
    expect(named("SendChatStreamWithClientMessageID").map((a) => [a[0], a[3]])).toEqual([["hi there you", "s3"]]);
    expect(named("CreateChatSession").length).toBe(1);
  });

  const refuse = () => {
    throw new Error("disk full");
  };
  it.each([
    ["its session", () => setup({ bot: "b1", sessions: {} }, { CreateChatSession: refuse }), "b1", "新建会话失败：disk full"],
    ["the assistant made for it", () => newcomer("", { CreateBot: refuse }), "", "保存机器人失败：disk full"],
  ])("keeps a message when %s cannot be made, and says why", async (_what, make, bot, said) => {
    const { nav, bots, chat, named } = make();
    await bots.load();
    await nav.selectBot(bot);
    chat.draft.value = "留着";
    expect(await nav.send()).toBe(false);
    expect(chat.shownUnsent.value.map((u) => [u.m.text, u.waiting])).toEqual([["留着", false]]);
    expect(chat.status.value).toEqual({ text: said, error: true });
    // Nothing to send makes nothing.
    chat.draft.value = "  ";
    expect(await nav.send()).toBe(false);
    expect(named("CreateChatSession").length + named("CreateBot").length).toBe(1);
  });

  describe("a user with no bot of their own", () => {
    const kSchedule = kSpecialAssistantIDs[0];

    it("has no special assistant chosen for them: the first message makes an ordinary assistant and reaches its session unchanged", async () => {
      const { nav, bots, chat, named } = newcomer();
      await bots.load();
      expect(bots.specials.value.length).toBeGreaterThan(0);
      expect(nav.initialBot()).toBe("");
      await nav.selectBot(nav.initialBot());
      expect(nav.startsAssistant()).toBe(true);
      chat.draft.value = "Hello, who are you?";
      expect(await nav.send()).toBe(true);
      expect(named("CreateBot")).toEqual([[expect.objectContaining({ name: "Assistant", model: "p/default", type: "bot", agentType: "assistant" })]]);
      expect(named("CreateChatSession")).toEqual([[{ bot_id: "fresh", title: "", desc: "" }]]);
      expect(named("SendChatStreamWithClientMessageID").map((a) => a.slice(0, 4))).toEqual([["Hello, who are you?", "p/default", "fresh", "new"]]);
      // Once they have a bot, a message with none chosen makes no other.
      await nav.selectBot("");
      expect(nav.startsAssistant()).toBe(false);
    });

    // The new session takes the host's default model, which is the connected one only once
    // the connect has been saved.
    const made = (link: ReturnType<typeof connection>) => ({
      CreateChatSession: (p: { bot_id: string }) => sess("new", { bot_id: p.bot_id, model: link.model.primary }),
    });

    it("sends a message typed while the first model connects once it is connected, to that model", async () => {
      const link = connection(false);
      const { nav, bots, chat, named } = newcomer("", made(link), link);
      await bots.load();
      await nav.selectBot("");
      void link.connect();
      chat.draft.value = "Hello there";
      const sent = nav.send();
      expect(chat.draft.value).toBe("");
      // Keys typed while it waits stay in the field for the next message.
      chat.draft.value = "Typed after";
      await settle();
      expect(named("CreateBot").length + named("CreateChatSession").length).toBe(0);
      link.finish(true, "mine/alpha-1");
      expect(await sent).toBe(true);
      expect(named("CreateBot")).toEqual([[expect.objectContaining({ model: "mine/alpha-1" })]]);
      expect(named("SendChatStreamWithClientMessageID").map((a) => a.slice(0, 2))).toEqual([["Hello there", "mine/alpha-1"]]);
      expect(chat.draft.value).toBe("Typed after");
      // Those keys are the new session's draft now, not a draft left with no bot chosen.
      const opened = chat.session.value;
      await nav.selectBot("");
      expect(chat.draft.value).toBe("");
      await nav.openSession("fresh", opened);
      expect(chat.draft.value).toBe("Typed after");
    });

    it("keeps a message in the field while no model can answer; one taken during a connect that fails stays shown, apart from what was typed since", async () => {
      const link = connection(false);
      const { nav, bots, chat, named } = newcomer("", made(link), link);
      await bots.load();
      await nav.selectBot("");
      chat.draft.value = "Hello there";
      expect(await nav.send()).toBe(false);
      expect(chat.draft.value).toBe("Hello there");
      expect(chat.status.value?.error).toBe(true);

      void link.connect();
      const sent = nav.send();
      const shown = () => chat.shownUnsent.value.map((u) => [u.m.text, u.waiting ? "waiting" : "failed", u.error]);
      expect(shown()).toEqual([["Hello there", "waiting", ""]]);
      chat.draft.value = "second thought";
      link.finish(false, "", "request failed: status 401");
      expect(await sent).toBe(false);
      expect([chat.draft.value, shown()]).toEqual(["second thought", [["Hello there", "failed", "request failed: status 401"]]]);
      expect(named("CreateBot").length + named("CreateChatSession").length + named("SendChatStreamWithClientMessageID").length).toBe(0);

      // Retry once a model is connected sends it; the field keeps its own text.
      void link.connect();
      const retried = nav.retry(chat.shownUnsent.value[0]);
      link.finish(true, "mine/alpha-1");
      expect(await retried).toBe(true);
      expect(named("SendChatStreamWithClientMessageID").map((a) => a.slice(0, 2))).toEqual([["Hello there", "mine/alpha-1"]]);
      expect([chat.draft.value, shown()]).toEqual(["second thought", []]);
    });

    it("keeps a special assistant they chose", async () => {
      const { nav, bots } = newcomer(kSchedule);
      await bots.load();
      expect(nav.initialBot()).toBe(kSchedule);
    });
  });
});
