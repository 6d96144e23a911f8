import { describe, expect, it } from "vitest";
import { manualTimers } from "../../testing/fakes";
import { draftStore, kDraftStoreDelayMs } from "./drafts";

// A browser's local storage that counts its writes; `full` refuses them as a full store does.
function storage() {
  const kept = new Map<string, string>();
  const s = {
    kept,
    writes: 0,
    full: false,
    getItem: (k: string) => kept.get(k) ?? null,
    setItem(k: string, v: string) {
      s.writes++;
      if (s.full) throw new DOMException("quota exceeded", "QuotaExceededError");
      kept.set(k, v);
    },
    removeItem: (k: string) => void kept.delete(k),
  };
  return s;
}

describe("draft store", () => {
  it("stores a draft once per interval, the last text, while the page reads every change at once", () => {
    const s = storage();
    const timers = manualTimers();
    const drafts = draftStore(s, timers.timers);
    for (const text of ["a", "ab", "abc"]) drafts.setText("b1/s1", text);
    drafts.setText("b1/s2", "other");
    expect([drafts.text("b1/s1"), s.writes, timers.pending().map((t) => t.ms)]).toEqual(["abc", 0, [kDraftStoreDelayMs]]);
    timers.fire();
    expect([s.writes, s.kept.get("kelvanto.draft:b1/s1"), s.kept.get("kelvanto.draft:b1/s2")]).toEqual([2, "abc", "other"]);
    // Typing on starts the next interval; an emptied draft is removed.
    drafts.setText("b1/s1", "");
    expect(timers.pending()).toHaveLength(1);
    timers.fire();
    expect(s.kept.has("kelvanto.draft:b1/s1")).toBe(false);
    expect(timers.pending()).toEqual([]);
  });

  it("flush stores what waits at once, and nothing twice", () => {
    const s = storage();
    const timers = manualTimers();
    const drafts = draftStore(s, timers.timers);
    drafts.setText("b1/s1", "last words");
    drafts.flush();
    expect([s.kept.get("kelvanto.draft:b1/s1"), timers.pending()]).toEqual(["last words", []]);
    drafts.flush();
    timers.fire();
    expect(s.writes).toBe(1);
    // A page loaded again reads it.
    expect(draftStore(s, timers.timers).text("b1/s1")).toBe("last words");
  });

  it("keeps an edit with its files, and forgets it", () => {
    const s = storage();
    const timers = manualTimers();
    const drafts = draftStore(s, timers.timers);
    const parts = [{ type: "file_base64" as const, base64: "eA==", name: "a.txt", mediaType: "text/plain" }];
    drafts.setEdit("b1/s1", { editing: "m-0", text: "changed", parts });
    expect(drafts.edit("b1/s1")).toEqual({ editing: "m-0", text: "changed", parts });
    drafts.flush();
    const again = draftStore(s, timers.timers);
    expect([again.edit("b1/s1"), again.edit("b1/s2")]).toEqual([{ editing: "m-0", text: "changed", parts }, null]);
    again.setEdit("b1/s1", null);
    expect(again.edit("b1/s1")).toBeNull();
    again.flush();
    expect(s.kept.has("kelvanto.edit:b1/s1")).toBe(false);
  });

  it("reads a damaged stored edit or unsent list as none", () => {
    const s = storage();
    for (const [k, v] of [
      ["kelvanto.edit:b/1", "{not json"],
      ["kelvanto.edit:b/2", JSON.stringify({ text: "no message named", parts: [] })],
      ["kelvanto.edit:b/3", JSON.stringify({ editing: "m-1", text: 7, parts: [] })],
      ["kelvanto.unsent:b/1", "{not json"],
      ["kelvanto.unsent:b/2", JSON.stringify({ text: "not a list", parts: [] })],
    ])
      s.kept.set(k, v);
    const drafts = draftStore(s, manualTimers().timers);
    expect([1, 2, 3].map((i) => drafts.edit(`b/${i}`))).toEqual([null, null, null]);
    expect([drafts.unsent("b/1"), drafts.unsent("b/2")]).toEqual([[], []]);
  });

  it("keeps the page's copy when the storage refuses the write; a not-sent message is stored at once", () => {
    const s = storage();
    const timers = manualTimers();
    const drafts = draftStore(s, timers.timers);
    drafts.setUnsent("b1/s1", [{ text: "kept", parts: [] }, { text: "refused", parts: [], error: "bridge connection closed" }]);
    expect(JSON.parse(s.kept.get("kelvanto.unsent:b1/s1") ?? "[]")).toEqual([{ text: "kept", parts: [] }, { text: "refused", parts: [], error: "bridge connection closed" }]);
    // Another page over the same storage (a reload) reads the cause back.
    expect(draftStore(s, timers.timers).unsent("b1/s1")).toEqual([{ text: "kept", parts: [] }, { text: "refused", parts: [], error: "bridge connection closed" }]);
    s.full = true;
    drafts.setText("b1/s1", "too long for the store");
    expect(() => timers.fire()).not.toThrow();
    expect(drafts.text("b1/s1")).toBe("too long for the store");
  });
});
