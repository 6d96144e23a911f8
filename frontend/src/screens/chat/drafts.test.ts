import { describe, expect, it } from "vitest";
import { manualTimers, settle } from "../../testing/fakes";
import { draftStore, fromMessage, kDraftStoreDelayMs, kDraftStoreShare, mergeDraft, mergeEdit, mergeUnsent, referencedPart, type HostDrafts } from "./drafts";

// A browser's local storage that counts its writes; `full` refuses them as a full store does.
function storage() {
  const kept = new Map<string, string>();
  const s = {
    kept,
    writes: 0,
    full: false,
    get length() {
      return kept.size;
    },
    key: (i: number) => [...kept.keys()][i] ?? null,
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

  it("waits longer before the next store when a store took long, so a long draft keeps typing quick", () => {
    // The storage's write of the draft takes `cost` ms of the page's time; sending it to the
    // application as much.
    for (const [cost, wait] of [
      [0, kDraftStoreDelayMs],
      [kDraftStoreDelayMs / kDraftStoreShare / 4, kDraftStoreDelayMs],
      [40, 40 * 2 * kDraftStoreShare],
    ]) {
      let clock = 0;
      const s = storage();
      const write = s.setItem;
      s.setItem = (k, v) => {
        if (k.startsWith("kelvanto.draft:")) clock += cost;
        write(k, v);
      };
      const host: HostDrafts = { read: async () => ({}), save: async () => void (clock += cost) };
      const timers = manualTimers();
      const drafts = draftStore(s, timers.timers, kDraftStoreDelayMs, host, () => clock);
      drafts.setText("b1/s1", "long draft");
      expect(timers.pending().map((t) => t.ms)).toEqual([kDraftStoreDelayMs]);
      timers.fire();
      drafts.setText("b1/s1", "long draft!");
      expect(timers.pending().map((t) => t.ms), `a store of ${cost} ms`).toEqual([wait]);
      // What waits is still stored at once when the page hides.
      drafts.flush();
      expect(s.kept.get("kelvanto.draft:b1/s1")).toBe("long draft!");
    }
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

  it("keeps the page's copy when the storage refuses the write; a not-sent message is stored with the next store", () => {
    const s = storage();
    const timers = manualTimers();
    const drafts = draftStore(s, timers.timers);
    drafts.setUnsent("b1/s1", [{ text: "kept", parts: [] }, { text: "refused", parts: [], error: "bridge connection closed" }]);
    expect(drafts.unsent("b1/s1")).toHaveLength(2);
    timers.fire();
    expect(JSON.parse(s.kept.get("kelvanto.unsent:b1/s1") ?? "[]")).toEqual([{ text: "kept", parts: [] }, { text: "refused", parts: [], error: "bridge connection closed" }]);
    // Another page over the same storage (a reload) reads the cause back.
    expect(draftStore(s, timers.timers).unsent("b1/s1")).toEqual([{ text: "kept", parts: [] }, { text: "refused", parts: [], error: "bridge connection closed" }]);
    s.full = true;
    drafts.setText("b1/s1", "too long for the store");
    expect(() => timers.fire()).not.toThrow();
    expect(drafts.text("b1/s1")).toBe("too long for the store");
  });
});

// The application's store of drafts: what it keeps, and `down` while it does not answer.
function application() {
  const kept = new Map<string, string>();
  const a = {
    kept,
    down: false,
    api: {
      read: async () => {
        if (a.down) throw new Error("bridge connection closed");
        return Object.fromEntries(kept);
      },
      save: async (changes: Record<string, string>) => {
        if (a.down) throw new Error("bridge connection closed");
        for (const [k, v] of Object.entries(changes)) v === "" ? kept.delete(k) : kept.set(k, v);
        return null;
      },
      // As the application does: an entry is written only over the value the page saw.
      saveOver: async (changes: Record<string, string>, bases: Record<string, string>) => {
        if (a.down) throw new Error("bridge connection closed");
        const refused: Record<string, string> = {};
        for (const [k, v] of Object.entries(changes)) {
          if (k in bases && (kept.get(k) ?? "") !== bases[k]) refused[k] = kept.get(k) ?? "";
          else v === "" ? kept.delete(k) : kept.set(k, v);
        }
        return refused;
      },
    } satisfies HostDrafts,
  };
  return a;
}

// A page at an address of its own (its own browser storage) over the one application.
async function pageAt(app: ReturnType<typeof application>, s = storage()) {
  const timers = manualTimers();
  const drafts = draftStore(s, timers.timers, kDraftStoreDelayMs, app.api);
  await drafts.load();
  return { s, timers, drafts };
}

// Words typed in a page, stored once its delay has passed, and the writes that follow settled.
async function typed(page: Awaited<ReturnType<typeof pageAt>>, key: string, text: string) {
  page.drafts.setText(key, text);
  page.timers.fire();
  await settle();
}

describe("drafts kept by the application", () => {
  it("are read at any address: what one address typed, another finds, and a change there is seen at the first", async () => {
    const app = application();
    const q = await pageAt(app);
    q.drafts.setText("b1/s1", "typed at the first address");
    q.drafts.setUnsent("b1/s2", [{ text: "not sent", parts: [], error: "bridge connection closed" }]);
    q.drafts.setEdit("b1/s3", { editing: "m-1", text: "edited", parts: [] });
    q.timers.fire();
    await settle();
    const r = await pageAt(app);
    expect([r.drafts.text("b1/s1"), r.drafts.unsent("b1/s2"), r.drafts.edit("b1/s3")]).toEqual([
      "typed at the first address",
      [{ text: "not sent", parts: [], error: "bridge connection closed" }],
      { editing: "m-1", text: "edited", parts: [] },
    ]);
    // Sent at the second address: the first one, loaded again, does not bring it back.
    r.drafts.setText("b1/s1", "");
    r.drafts.setUnsent("b1/s2", []);
    r.drafts.flush();
    await settle();
    const again = await pageAt(app, q.s);
    expect([again.drafts.text("b1/s1"), again.drafts.unsent("b1/s2")]).toEqual(["", []]);
    expect([...app.kept.keys()]).toEqual(["kelvanto.edit:b1/s3"]);
  });

  it("takes in once what an address kept before, beside the application's entries, losing nothing of either", async () => {
    const app = application();
    app.kept.set("kelvanto.draft:b/1", "typed elsewhere");
    app.kept.set("kelvanto.unsent:b/2", JSON.stringify([{ text: "later", parts: [] }]));
    app.kept.set("kelvanto.edit:b/3", JSON.stringify({ editing: "m-9", text: "the later edit", parts: [] }));
    const s = storage();
    for (const [k, v] of [
      ["kelvanto.draft:b/1", "typed here long ago"],
      ["kelvanto.draft:b/4", "only here"],
      ["kelvanto.unsent:b/2", JSON.stringify([{ text: "earlier", parts: [] }, { text: "later", parts: [] }])],
      ["kelvanto.edit:b/3", JSON.stringify({ editing: "m-1", text: "an older edit", parts: [] })],
      ["kelvanto.theme", "dark"],
    ])
      s.kept.set(k, v);
    const { drafts } = await pageAt(app, s);
    await settle();
    const want = {
      "kelvanto.draft:b/1": "typed here long ago\ntyped elsewhere",
      "kelvanto.draft:b/4": "only here",
      "kelvanto.unsent:b/2": JSON.stringify([{ text: "earlier", parts: [] }, { text: "later", parts: [] }]),
      "kelvanto.edit:b/3": JSON.stringify({ editing: "m-9", text: "the later edit", parts: [] }),
    };
    expect(Object.fromEntries(app.kept)).toEqual(want);
    expect([drafts.text("b/1"), drafts.text("b/4"), drafts.unsent("b/2").map((m) => m.text)]).toEqual(["typed here long ago\ntyped elsewhere", "only here", ["earlier", "later"]]);
    // Taken once: the entries left in this browser are not taken in again after the
    // application dropped them (sent from another address, or their conversation deleted),
    // and this browser's copies go too; what is no draft stays.
    app.kept.clear();
    const next = await pageAt(app, s);
    await settle();
    expect([next.drafts.text("b/4"), app.kept.size]).toEqual(["", 0]);
    expect([...s.kept.keys()].filter((k) => k.startsWith("kelvanto.draft:") || k.startsWith("kelvanto.unsent:") || k.startsWith("kelvanto.edit:"))).toEqual([]);
    expect(s.kept.get("kelvanto.theme")).toBe("dark");
  });

  it("keeps what the application did not confirm, and hands it over, removals too, at the next load at this address", async () => {
    const app = application();
    const first = await pageAt(app);
    first.drafts.setText("b/1", "before");
    first.drafts.setText("b/2", "to be sent");
    first.drafts.flush();
    await settle();
    app.down = true;
    first.drafts.setText("b/1", "typed while the application was down");
    first.drafts.setText("b/2", "");
    first.drafts.flush();
    await settle();
    expect([first.drafts.text("b/1"), app.kept.get("kelvanto.draft:b/1")]).toEqual(["typed while the application was down", "before"]);
    // The same page writes again once the application answers: what was refused goes along.
    app.down = false;
    first.drafts.setText("b/3", "x");
    first.drafts.flush();
    await settle();
    expect(Object.fromEntries(app.kept)).toEqual({ "kelvanto.draft:b/1": "typed while the application was down", "kelvanto.draft:b/3": "x" });

    app.down = true;
    first.drafts.setText("b/3", "y");
    first.drafts.flush();
    await settle();
    app.down = false;
    const reloaded = await pageAt(app, first.s);
    await settle();
    expect([reloaded.drafts.text("b/3"), app.kept.get("kelvanto.draft:b/3")]).toEqual(["y", "y"]);

    // Not confirmed here, and changed at another address meanwhile: neither is lost.
    app.down = true;
    reloaded.drafts.setText("b/3", "typed here while it was down");
    reloaded.drafts.setText("b/1", "");
    reloaded.drafts.flush();
    await settle();
    app.down = false;
    const elsewhere = await pageAt(app);
    elsewhere.drafts.setText("b/3", "typed at another address");
    elsewhere.drafts.setText("b/1", "a new draft at another address");
    elsewhere.drafts.flush();
    await settle();
    const back = await pageAt(app, first.s);
    await settle();
    expect([back.drafts.text("b/3"), back.drafts.text("b/1")]).toEqual(["typed here while it was down\ntyped at another address", "a new draft at another address"]);
    expect(app.kept.get("kelvanto.draft:b/3")).toBe("typed here while it was down\ntyped at another address");
  });

  it("without the application, the browser's storage is all there is", async () => {
    const app = application();
    const s = storage();
    s.kept.set("kelvanto.draft:b/1", "kept here");
    app.down = true;
    const { drafts, timers } = await pageAt(app, s);
    expect(drafts.text("b/1")).toBe("kept here");
    drafts.setText("b/1", "more");
    timers.fire();
    expect(s.kept.get("kelvanto.draft:b/1")).toBe("more");
  });

  // Two tabs: one read the drafts before the other typed. Its first key is refused by the
  // application, and it shows and keeps both tabs' words; a tab that saw them writes as usual.
  it("never writes over words the page has not seen: the stored words and its own are both kept and shown", async () => {
    const app = application();
    const stale = await pageAt(app);
    const merged: Array<[string, string]> = [];
    stale.drafts.onMerged?.((key, text) => merged.push([key, text]));
    const other = await pageAt(app);
    await typed(other, "fields/north", "north field notes: lime the beds in march");
    await typed(stale, "fields/north", " and rake");
    const both = "north field notes: lime the beds in march and rake";
    expect([app.kept.get("kelvanto.draft:fields/north"), stale.drafts.text("fields/north"), merged]).toEqual([both, both, [["fields/north", both]]]);
    // The ordinary case: the page that holds the stored words writes over them.
    await typed(stale, "fields/north", `${both}, then water`);
    expect([app.kept.get("kelvanto.draft:fields/north"), merged.length]).toEqual([`${both}, then water`, 1]);
    // Sending (the field emptied) over words typed elsewhere meanwhile ends what was sent and
    // keeps only those words, here and in the page that sent.
    await typed(other, "fields/north", "");
    expect([app.kept.get("kelvanto.draft:fields/north"), other.drafts.text("fields/north")]).toEqual([" and rake, then water", " and rake, then water"]);
  });

  // Tab A sends an edit while tab B, open on the same conversation, still shows it.
  it("an edit sent in one page is not brought back by another that still shows it; its words typed since stay as draft", async () => {
    const app = application();
    const a = await pageAt(app);
    a.drafts.setEdit("b/s", { editing: "m-2", text: "add dry leaves and the worms are thriving", parts: [] });
    a.timers.fire();
    await settle();
    const b = await pageAt(app);
    const told: Array<[string, unknown]> = [];
    b.drafts.onEditMerged?.((key, e) => told.push([key, e]));
    b.drafts.onMerged?.((key, text) => told.push([key, text]));
    expect(b.drafts.edit("b/s")?.text).toBe("add dry leaves and the worms are thriving");
    // The ordinary case first: B types on, nobody else changed it, and it is kept.
    b.drafts.setEdit("b/s", { editing: "m-2", text: "add dry leaves and the worms are thriving", parts: [] });
    b.timers.fire();
    await settle();
    expect([JSON.parse(app.kept.get("kelvanto.edit:b/s") ?? "null")?.text, told]).toEqual(["add dry leaves and the worms are thriving", []]);
    // A sends it: no edit is kept.
    a.drafts.setEdit("b/s", null);
    a.drafts.flush();
    await settle();
    expect(app.kept.has("kelvanto.edit:b/s")).toBe(false);
    // B gets one key: the edit stays ended, B is told, and its key is kept as the draft.
    b.drafts.setEdit("b/s", { editing: "m-2", text: "add dry leaves and the worms are thriving!", parts: [] });
    b.timers.fire();
    await settle();
    expect([app.kept.has("kelvanto.edit:b/s"), app.kept.get("kelvanto.draft:b/s"), b.drafts.edit("b/s"), b.drafts.text("b/s")]).toEqual([false, "!", null, "!"]);
    expect(told).toEqual([["b/s", "!"], ["b/s", null]]);
    expect((await pageAt(app)).drafts.edit("b/s")).toBeNull();
  });

  it("a message sent from the not-sent list in one page is not brought back by another page's write", async () => {
    const app = application();
    const a = await pageAt(app);
    a.drafts.setUnsent("b/s", [{ text: "water the beds", parts: [], error: "bridge connection closed" }]);
    a.timers.fire();
    await settle();
    const b = await pageAt(app);
    const told: Array<[string, unknown]> = [];
    b.drafts.onUnsentMerged?.((key, list) => told.push([key, list.map((m) => m.text)]));
    // A sends it again: the list is empty.
    a.drafts.setUnsent("b/s", []);
    a.drafts.flush();
    await settle();
    expect(app.kept.has("kelvanto.unsent:b/s")).toBe(false);
    // B, which still lists it, adds a message of its own that failed.
    b.drafts.setUnsent("b/s", [...b.drafts.unsent("b/s"), { text: "rake the paths", parts: [], error: "bridge connection closed" }]);
    b.timers.fire();
    await settle();
    expect(JSON.parse(app.kept.get("kelvanto.unsent:b/s") ?? "[]").map((m: { text: string }) => m.text)).toEqual(["rake the paths"]);
    expect([b.drafts.unsent("b/s").map((m) => m.text), told]).toEqual([["rake the paths"], [["b/s", ["rake the paths"]]]]);
    // The ordinary case: a page whose list nobody else changed writes it as it is.
    b.drafts.setUnsent("b/s", [...b.drafts.unsent("b/s"), { text: "sow rye", parts: [] }]);
    b.timers.fire();
    await settle();
    expect(JSON.parse(app.kept.get("kelvanto.unsent:b/s") ?? "[]").map((m: { text: string }) => m.text)).toEqual(["rake the paths", "sow rye"]);
  });

  // Two tabs of one address share its browser storage; the application stops answering.
  it("words typed in two tabs while the application does not answer are all kept, and handed over once it does", async () => {
    const app = application();
    const s = storage();
    const a = await pageAt(app, s);
    await typed(a, "kiln/1", "kept before the stop");
    const b = await pageAt(app, s);
    const shown: string[] = [];
    b.drafts.onMerged?.((_k, text) => shown.push(text));
    expect(b.drafts.text("kiln/1")).toBe("kept before the stop");
    app.down = true;
    await typed(a, "kiln/1", "kept before the stop / tab A typed while stopped");
    await typed(b, "kiln/1", "kept before the stop / tab B typed while stopped");
    const all = "kept before the stop / tab A typed while stopped / tab B typed while stopped";
    expect([s.kept.get("kelvanto.draft:kiln/1"), b.drafts.text("kiln/1"), shown]).toEqual([all, all, [all]]);
    // Tab A types on: B's words stay.
    await typed(a, "kiln/1", "kept before the stop / tab A typed while stopped, more");
    const more = "kept before the stop / tab A typed while stopped / tab B typed while stopped, more";
    expect(s.kept.get("kelvanto.draft:kiln/1")).toBe(more);
    app.down = false;
    const next = await pageAt(app, s);
    await settle();
    expect([next.drafts.text("kiln/1"), app.kept.get("kelvanto.draft:kiln/1"), s.kept.get("kelvanto.drafts.unsaved")]).toEqual([more, more, undefined]);
  });

  it("one tab typing while the application does not answer keeps its words, and hands them over", async () => {
    const app = application();
    const s = storage();
    const a = await pageAt(app, s);
    await typed(a, "kiln/1", "kept before the stop");
    app.down = true;
    for (const text of ["kept before the stop / one", "kept before the stop / one two"]) {
      await typed(a, "kiln/1", text);
    }
    expect([a.drafts.text("kiln/1"), s.kept.get("kelvanto.draft:kiln/1")]).toEqual(["kept before the stop / one two", "kept before the stop / one two"]);
    app.down = false;
    await pageAt(app, s);
    await settle();
    expect(app.kept.get("kelvanto.draft:kiln/1")).toBe("kept before the stop / one two");
  });

  // A long draft typed while the application answers is written to the browser's storage once
  // per store; the value a write replaced is noted there only once the application does not
  // answer, and then once.
  it("notes a long draft's earlier value beside it only while the application does not answer", async () => {
    const app = application();
    const s = storage();
    const long = "glaze notes ".repeat(10_000);
    const big: string[] = [];
    const setItem = s.setItem;
    s.setItem = (k, v) => {
      if (v.length >= long.length) big.push(k);
      setItem(k, v);
    };
    const a = await pageAt(app, s);
    for (const end of ["a", "ab", "abc"]) {
      a.drafts.setText("kiln/1", long + end);
      a.timers.fire();
      expect(s.kept.get("kelvanto.drafts.unsaved")).toBe(JSON.stringify({ "kelvanto.draft:kiln/1": null }));
      await settle();
    }
    expect([big, s.kept.has("kelvanto.drafts.unsaved"), app.kept.get("kelvanto.draft:kiln/1")]).toEqual([Array(3).fill("kelvanto.draft:kiln/1"), false, `${long}abc`]);
    app.down = true;
    big.length = 0;
    for (const end of ["d", "de", "def"]) {
      await typed(a, "kiln/1", long + end);
    }
    expect(big).toEqual(["kelvanto.draft:kiln/1", "kelvanto.drafts.unsaved", "kelvanto.draft:kiln/1", "kelvanto.draft:kiln/1"]);
    expect(JSON.parse(s.kept.get("kelvanto.drafts.unsaved") ?? "{}")["kelvanto.draft:kiln/1"] === `${long}abc`, "the value the first write not answered replaced").toBe(true);
  });

  // A tab opened while another's write was not confirmed yet notes its own writes all the same.
  it("a tab's write the application did not confirm is handed over, also when another tab had noted that entry first", async () => {
    const app = application();
    const s = storage();
    const a = await pageAt(app, s);
    app.down = true;
    await typed(a, "kiln/1", "a");
    const b = await pageAt(app, s);
    app.down = false;
    await typed(a, "kiln/1", "a, confirmed");
    expect([app.kept.get("kelvanto.draft:kiln/1"), s.kept.has("kelvanto.drafts.unsaved")]).toEqual(["a, confirmed", false]);
    app.down = true;
    await typed(b, "kiln/1", "a, confirmed, and b");
    app.down = false;
    await pageAt(app, s);
    await settle();
    expect(app.kept.get("kelvanto.draft:kiln/1")).toBe("a, confirmed, and b");
  });

  // Two browsers (two storages) typed over the same words while the application was stopped.
  it("words both browsers shared before the stop are there once after both hand theirs over", async () => {
    const app = application();
    const one = await pageAt(app);
    await typed(one, "kiln/1", "fire to cone six");
    const two = await pageAt(app);
    app.down = true;
    one.drafts.setText("kiln/1", "Tuesday: fire to cone six");
    one.timers.fire();
    await typed(two, "kiln/1", "fire to cone six then cool slowly");
    app.down = false;
    await pageAt(app, one.s);
    await settle();
    const again = await pageAt(app, two.s);
    await settle();
    expect([app.kept.get("kelvanto.draft:kiln/1"), again.drafts.text("kiln/1")]).toEqual(["Tuesday: fire to cone six then cool slowly", "Tuesday: fire to cone six then cool slowly"]);
  });

  it.each([
    ["no change elsewhere", "ab", "abc", "ab", "abc"],
    ["nothing typed here", "ab", "ab", "abX", "abX"],
    ["both typed at the end", "ab", "abc", "abX", "abXc"],
    ["one holds the other", "ab", "xaby", "ab", "xaby"],
    ["stored holds mine", "", "rake", "lime and rake", "lime and rake"],
    ["unrelated changes", "old", "mine", "theirs", "theirs\nmine"],
    ["sent here, words added elsewhere", "alpha words from tab A", "", "alpha words from tab A plus beta from B", " plus beta from B"],
    ["sent here, nothing added elsewhere", "alpha words from tab A", "", "alpha words from tab A", ""],
    ["sent here, words put inside it elsewhere", "alpha words", "", "alpha good words", "good "],
    ["sent elsewhere, words added here", "north notes", "north notes and rake", "", " and rake"],
    ["words added before and after shared ones", "fire to cone six", "Tuesday: fire to cone six", "fire to cone six then cool slowly", "Tuesday: fire to cone six then cool slowly"],
    ["a word changed on each side", "lime the beds in march, then rake", "lime the north beds in march, then rake", "lime the beds in march, then rake twice", "lime the north beds in march, then rake twice"],
    ["both typed the same words", "notes", "notes: lime", "notes: lime", "notes: lime"],
    ["unrelated texts that share letters", "y", "typed here while it was down", "typed at another address", "typed at another address\ntyped here while it was down"],
    ["a character in two halves", "kiln 🔥", "kiln 🔥🔥", "kiln 🔥 hot", "kiln 🔥 hot🔥"],
    ["Chinese words on each side", "窑温", "周二：窑温", "窑温六号锥", "周二：窑温六号锥"],
  ])("merges a draft: %s", (_name, base, mine, stored, want) => {
    expect(mergeDraft(base, mine, stored)).toBe(want);
  });

  it("merges a long draft by the place each side changed, whole", () => {
    const long = "clay notes ".repeat(100_000);
    const mine = `Tuesday: ${long.slice(0, 500_000)} (glazed) ${long.slice(500_000)}`;
    const stored = `${long}then cool slowly`;
    expect(mergeDraft(long, mine, stored)).toBe(`Tuesday: ${long.slice(0, 500_000)} (glazed) ${long.slice(500_000)}then cool slowly`);
    expect(mergeDraft(long, "", stored)).toBe("then cool slowly");
  });

  const kept = (...texts: string[]) => (texts.length ? JSON.stringify(texts.map((text) => ({ text, parts: [] }))) : "");
  it.each([
    ["sent here, one added elsewhere", kept("a"), kept(), kept("a", "b"), kept("b")],
    ["added here, sent elsewhere", kept("a"), kept("a", "c"), kept(), kept("c")],
    ["added on both sides", kept("a"), kept("a", "c"), kept("a", "b"), kept("a", "b", "c")],
    ["the same added on both sides", kept(), kept("c"), kept("c"), kept("c")],
    ["two alike, one sent here", kept("a", "a"), kept("a"), kept("a", "a", "b"), kept("a", "b")],
    ["a failure's cause noted here", kept("a"), JSON.stringify([{ text: "a", parts: [], error: "closed" }]), kept("a", "b"), JSON.stringify([{ text: "b", parts: [] }, { text: "a", parts: [], error: "closed" }])],
  ])("merges the messages not sent: %s", (_name, base, mine, stored, want) => {
    expect(mergeUnsent(base, mine, stored)).toBe(want);
  });

  const edit = (editing: string, text: string, parts: object[] = []) => JSON.stringify({ editing, text, parts });
  it.each([
    ["sent here, typed on elsewhere", edit("m-2", "add leaves"), "", edit("m-2", "add leaves and worms"), { value: "", ended: false, words: " and worms" }],
    ["sent here, unchanged elsewhere", edit("m-2", "add leaves"), "", edit("m-2", "add leaves"), { value: "", ended: false, words: "" }],
    ["sent elsewhere, a key here", edit("m-2", "add leaves"), edit("m-2", "add leaves!"), "", { value: "", ended: true, words: "!" }],
    ["sent elsewhere, nothing typed here since", edit("m-2", "add leaves"), edit("m-2", "add leaves"), "", { value: "", ended: false, words: "" }],
    ["another message's edit stored first", "", edit("m-1", "turn weekly"), edit("m-2", "add leaves"), { value: edit("m-2", "add leaves"), ended: true, words: "turn weekly" }],
    ["ended here, another message's edit stored", edit("m-1", "turn"), "", edit("m-2", "add leaves"), { value: edit("m-2", "add leaves"), ended: false, words: "" }],
    ["one edit typed on both sides", edit("m-2", "add leaves"), edit("m-2", "Now add leaves"), edit("m-2", "add leaves and worms", [{ type: "text", text: "x" }]), { value: edit("m-2", "Now add leaves and worms", [{ type: "text", text: "x" }]), ended: false, words: "" }],
    ["a new edit here over none", "", edit("m-2", "add"), "", { value: edit("m-2", "add"), ended: false, words: "" }],
  ])("merges an edit: %s", (_name, base, mine, stored, want) => {
    expect(mergeEdit(base, mine, stored)).toEqual(want);
  });

  // An edit's parts that are its message's own are kept by their place there; an edit kept
  // before that, with its parts whole, is read as it was.
  it("keeps an edit's own parts by reference and reads an edit of the earlier format", async () => {
    const app = application();
    const q = await pageAt(app);
    const photo = { type: "image_base64", base64: "A".repeat(50_000), mediaType: "image/png", name: "garden2.png" };
    const added = { type: "image_base64", base64: "QUJD", mediaType: "image/png", name: "added.png" };
    fromMessage.set(photo, 1);
    q.drafts.setEdit("b/s", { editing: "m-1", text: "Photo 1 (edited)", parts: [photo, added], at: 1700 });
    q.timers.fire();
    await settle();
    const kept = app.kept.get("kelvanto.edit:b/s") ?? "";
    expect(kept.length).toBeLessThan(1000);
    const r = await pageAt(app);
    const read = r.drafts.edit("b/s");
    expect([read?.at, read?.parts.map((p) => [p.name, p.base64, referencedPart(p)])]).toEqual([1700, [["garden2.png", undefined, 1], ["added.png", "QUJD", -1]]]);
    app.kept.set("kelvanto.edit:b/t", JSON.stringify({ editing: "m-2", text: "older", parts: [photo] }));
    const older = (await pageAt(app)).drafts.edit("b/t");
    expect(older).toEqual({ editing: "m-2", text: "older", parts: [photo] });
    expect(referencedPart(older!.parts[0])).toBe(-1);
  });
});
