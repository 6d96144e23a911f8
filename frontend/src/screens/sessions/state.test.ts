import { describe, expect, it } from "vitest";
import type { ChatSessionConfig } from "../../api/generated";
import { fakeApi, fakeEvents, settle } from "../../testing/fakes";
import { SessionsState, sortSessions } from "./state";

const s = (id: string, created: string, updated: string, extra: Partial<ChatSessionConfig> = {}): ChatSessionConfig => ({
  id,
  bot_id: "b1",
  title: id,
  desc: `desc ${id}`,
  name_locked: false,
  token_total: 0,
  response_total: 0,
  codeMode: false,
  scrollPos: 0,
  created_at: created,
  updated_at: updated,
  ...extra,
});

describe("sessions", () => {
  it("lists newest first by creation or by last change, equal times in the given order", () => {
    const list = [s("a", "2024-01-01T10:00:00+08:00", "2024-01-03T00:00:00+08:00"), s("b", "2024-01-02T10:00:00+08:00", "2024-01-02T00:00:00+08:00"), s("c", "2024-01-02T10:00:00+08:00", "2024-01-01T00:00:00+08:00")];
    expect(sortSessions(list, "created").map((x) => x.id)).toEqual(["b", "c", "a"]);
    expect(sortSessions(list, "updated").map((x) => x.id)).toEqual(["a", "b", "c"]);
  });

  it("renames with the description kept, locks, sets a model and deletes", async () => {
    let list = [s("a", "1", "1"), s("b", "2", "2", { name_locked: true })];
    const { api, named } = fakeApi({
      ListChatSessions: () => list,
      UpdateChatSession: (p: { session_id: string; title: string; name_locked?: boolean }) => ({ ...list.find((x) => x.id === p.session_id)!, title: p.title, name_locked: p.name_locked ?? false }),
      UpdateSessionModel: (_b: string, id: string, model: string) => ({ ...list.find((x) => x.id === id)!, model }),
      DeleteChatSession: () => null,
      CreateChatSession: () => s("n", "3", "3"),
      UpdateBotSessionSort: () => null,
    });
    const st = new SessionsState(api, fakeEvents().on);
    await st.show("b1", "created");
    expect(st.list.value.map((x) => x.id)).toEqual(["b", "a"]);
    await st.rename("a", "  新名字 ");
    expect(named("UpdateChatSession")[0]).toEqual([{ bot_id: "b1", session_id: "a", title: "新名字", desc: "desc a" }]);
    await st.setLocked("b", false);
    expect(named("UpdateChatSession")[1]).toEqual([{ bot_id: "b1", session_id: "b", title: "b", desc: "desc b", name_locked: false }]);
    expect((await st.setModel("a", "p/m"))?.model).toBe("p/m");
    const made = await st.create();
    expect(named("CreateChatSession")).toEqual([[{ bot_id: "b1", title: "", desc: "" }]]);
    expect(st.list.value[0].id).toBe(made?.id);
    st.activeId.value = "a";
    expect(await st.remove("a")).toBe(true);
    expect([st.activeId.value, st.raw.value.some((x) => x.id === "a")]).toEqual(["", false]);
    await st.setSort("updated");
    expect(named("UpdateBotSessionSort")).toEqual([["b1", "updated"]]);
    list = [];
    await st.reload();
    expect(st.list.value).toEqual([]);
  });

  it("marks sessions with a running turn and reloads its bot's list on refresh", async () => {
    const events = fakeEvents();
    const { api, named } = fakeApi({ ListChatSessions: () => [s("a", "1", "1")] });
    const st = new SessionsState(api, events.on);
    st.listen();
    await st.show("b1", "created");
    events.emit("chat:stream-start", { botId: "b1", sessionId: "a" });
    expect(st.streaming.value.has("b1:a")).toBe(true);
    events.emit("chat:stream-end", { botId: "b1", sessionId: "a" });
    expect(st.streaming.value.size).toBe(0);
    events.emit("sessions:refresh", { botID: "b2", sessionID: "x" });
    events.emit("sessions:refresh", { botID: "b1", sessionID: "a" });
    await settle();
    expect(named("ListChatSessions")).toHaveLength(2);
  });

  it("uses a chosen model before the application answers and puts the old one back when refused", async () => {
    let answer: (v: unknown) => void = () => {};
    let refuse = false;
    const { api } = fakeApi({
      ListChatSessions: () => [s("a", "1", "1", { model: "p/old" })],
      UpdateSessionModel: (_b: string, id: string, model: string) =>
        refuse ? Promise.reject(new Error("model not found")) : new Promise((r) => (answer = () => r({ ...s(id, "1", "1"), model }))),
    });
    const st = new SessionsState(api, fakeEvents().on);
    await st.show("b1", "created");
    const pending = st.setModel("a", "p/new");
    expect(st.raw.value[0].model).toBe("p/new");
    answer(null);
    expect((await pending)?.model).toBe("p/new");
    refuse = true;
    expect(await st.setModel("a", "p/bad")).toBeNull();
    expect(st.raw.value[0].model).toBe("p/new");
    expect(st.status.value?.error).toBe(true);
  });

  it("keeps the model chosen last while the application has not taken it: an earlier choice's reply and the list read again do not bring the old one back", async () => {
    const answers: Array<() => void> = [];
    let stored = "p/old";
    const { api } = fakeApi({
      ListChatSessions: () => [s("a", "1", "1", { model: stored })],
      UpdateSessionModel: (_b: string, id: string, model: string) =>
        new Promise((r) => answers.push(() => r({ ...s(id, "1", "1"), model: (stored = model) }))),
    });
    const events = fakeEvents();
    const st = new SessionsState(api, events.on);
    const off = st.listen();
    await st.show("b1", "created");
    const first = st.setModel("a", "p/one");
    const second = st.setModel("a", "p/two");
    // A turn ended: the list is read again before the application took either choice.
    events.emit("sessions:refresh", { botID: "b1" });
    await settle();
    expect(st.raw.value[0].model).toBe("p/two");
    answers[0]();
    await first;
    expect(st.raw.value[0].model).toBe("p/two");
    answers[1]();
    await second;
    expect(st.raw.value[0].model).toBe("p/two");
    // Taken: what the application stores is what the list shows again.
    stored = "p/elsewhere";
    await st.reload();
    expect(st.raw.value[0].model).toBe("p/elsewhere");
    off();
  });

  it("reports a failure and keeps the list", async () => {
    const { api } = fakeApi({ ListChatSessions: () => [s("a", "1", "1")], DeleteChatSession: () => Promise.reject(new Error("session not found: a")) });
    const st = new SessionsState(api, fakeEvents().on);
    await st.show("b1", "created");
    expect(await st.remove("a")).toBe(false);
    // Named in the page's words, not the host's.
    expect(st.status.value).toEqual({ text: "删除会话失败：这个对话已经不存在了", error: true });
    expect(st.raw.value).toHaveLength(1);
  });
});
