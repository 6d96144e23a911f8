import { describe, expect, it } from "vitest";
import { scheduleCards } from "./cards";
import { rangeQuery, schedulesOf } from "./state";

describe("schedule cards of a tool result", () => {
  it("reads a single card, a group and the conflict card", () => {
    const result = JSON.stringify({
      ok: true,
      action: "create",
      parts: [
        { type: "schedule_card", action: "create", payload: { schedule_id: "s1", title: "周会", date: "2026-12-18", extra: 1 }, meta: {} },
        { type: "schedule_card_group", action: "view", items: [{ action: "view", payload: { title: "a" } }, { payload: { title: "b" } }] },
        { type: "schedule_card", action: "conflict", meta: { result: "failed", error: "时间冲突" } },
        { type: "text", text: "ignored" },
      ],
    });
    expect(scheduleCards(result)).toEqual([
      { kind: "card", action: "create", payload: { schedule_id: "s1", title: "周会", date: "2026-12-18" } },
      { kind: "group", items: [{ title: "a" }, { title: "b" }] },
      { kind: "conflict", error: "时间冲突" },
    ]);
  });

  it.each([["plain output"], ['{"ok":true,"parts":null,"note":"schedule_card"}'], ["schedule_card {not json"], ['["schedule_card"]']])(
    "finds no cards in %j",
    (text) => {
      expect(scheduleCards(text)).toEqual([]);
    },
  );
});

describe("schedule list", () => {
  it("asks for the first 400 of the range and reads list, items or a bare array", () => {
    expect(rangeQuery("2026-12-01", "2026-12-31")).toBe("/api/v1/schedules?page=1&page_size=400&start_date=2026-12-01&end_date=2026-12-31");
    for (const reply of [{ list: [{ id: "a", title: "x" }] }, { items: [{ id: "a", title: "x" }] }, [{ id: "a", title: "x" }, null, "junk"]])
      expect(schedulesOf(reply).map((s) => s.id)).toEqual(["a"]);
    expect(schedulesOf({})).toEqual([]);
  });
});
