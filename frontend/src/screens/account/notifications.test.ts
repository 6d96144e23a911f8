import { describe, expect, it } from "vitest";
import { fakeApi, fakeEvents } from "../../testing/fakes";
import { eventData, eventLine, listQuery, NotificationsState, unreadOf } from "./notifications";
import { AccountState } from "./state";

describe("notification data", () => {
  it.each([
    ['{"scope":"literature_task","id":3}', { scope: "literature_task", id: 3 }],
    [{ scope: "x" }, { scope: "x" }],
    ["plain <b>text</b>", "plain <b>text</b>"],
    [null, null],
  ])("reads %j", (data, want) => {
    expect(eventData(data)).toEqual(want);
  });

  it("takes a line from the title, the content, or the data itself", () => {
    expect(eventLine({ type: "message", data: '{"title":"T","content":"C"}' }).text).toBe("T");
    expect(eventLine({ type: "message", data: '{"content":"C","type":"system"}' })).toEqual({ type: "system", text: "C", scope: "" });
    expect(eventLine({ type: "ping", data: "hello" }).text).toBe("hello");
  });

  it.each([
    [{ count: 4 }, 4],
    [{ unread_count: "2" }, 2],
    [{ unreadCount: 7 }, 7],
    [{}, 0],
    [null, 0],
  ])("reads the unread count of %j", (reply, n) => {
    expect(unreadOf(reply)).toBe(n);
  });

  it("asks for a page with only the filters that are set", () => {
    expect(listQuery(2, "", "")).toBe("/api/v1/notifications?page=2&page_size=20");
    expect(listQuery(1, "unread", "system")).toBe("/api/v1/notifications?page=1&page_size=20&status=unread&type=system");
  });
});

describe("notifications", () => {
  it("keeps each announced reminder once until it is dismissed, and counts the list", () => {
    const ev = fakeEvents();
    const n = new NotificationsState(new AccountState({ api: fakeApi({}).api, storage: null }), fakeApi({}).api, ev.on);
    n.listen();
    const item = { id: "r1", schedule_id: "r1", type: "reminder", level: "normal", title: "会议", content: "会议", status: "unread", sent_at: "", remind_at: "09:00", start_time: "", raw: {} };
    ev.emit("schedule:reminder", item);
    ev.emit("schedule:reminder", { ...item });
    ev.emit("schedule:reminders", { items: [item], count: 1 });
    expect(n.reminders.value).toHaveLength(1);
    expect(n.reminderCount.value).toBe(1);
    n.dismiss(n.reminders.value[0]);
    expect(n.reminders.value).toHaveLength(0);
  });

  it("lists stream events newest first and reads the unread count again while signed in", async () => {
    const ev = fakeEvents();
    const f = fakeApi({
      AuthLoginSecure: () => ({ isLoggedIn: true, user: { id: "u", oauth_providers: [] } }),
      CloudGetRaw: (path: string) => (path.endsWith("unread-count") ? { count: 3 } : { list: [], total: 0, page: 1 }),
    });
    const acct = new AccountState({ api: f.api, storage: null });
    await acct.login("a", "b");
    const n = new NotificationsState(acct, f.api, ev.on);
    n.listen();
    ev.emit("notification:event", { type: "message", data: '{"title":"first"}' });
    ev.emit("notification:event", { type: "message", data: { title: "second" } });
    await Promise.resolve();
    await Promise.resolve();
    expect(n.events.value.map((e) => e.text)).toEqual(["second", "first"]);
    expect(n.unread.value).toBe(3);
  });
});
