import { describe, expect, it } from "vitest";
import { failureStore } from "./failures";
import type { HostDrafts } from "./drafts";

// One application's entries, shared by every browser and address that asks it.
function fakeHost() {
  const entries = new Map<string, string>();
  let down = false;
  const host: HostDrafts = {
    read: async () => {
      if (down) throw new Error("bridge connection closed");
      return Object.fromEntries(entries);
    },
    save: async (changes) => {
      if (down) throw new Error("bridge connection closed");
      for (const [k, v] of Object.entries(changes)) v === "" ? entries.delete(k) : entries.set(k, v);
      return null;
    },
    // As the application does: written only over the value the page saw.
    saveOver: async (changes, bases) => {
      if (down) throw new Error("bridge connection closed");
      const refused: Record<string, string> = {};
      for (const [k, v] of Object.entries(changes)) {
        const there = entries.get(k) ?? "";
        if (k in bases && there !== bases[k] && there !== v) refused[k] = there;
        else v === "" ? entries.delete(k) : entries.set(k, v);
      }
      return refused;
    },
  };
  return { host, setDown: (v: boolean) => void (down = v) };
}

function browserStorage() {
  const kept = new Map<string, string>();
  return { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("failure causes", () => {
  it("are found by another browser through the application", async () => {
    const { host } = fakeHost();
    const seen = failureStore(browserStorage(), host);
    await seen.load?.();
    seen.remember("b1", "s1", "m-2", "network error: failed to reach API server");
    await settle();

    const other = failureStore(browserStorage(), host);
    expect(other.get("b1", "s1", "m-2")).toBe("");
    await other.load?.();
    expect(other.get("b1", "s1", "m-2")).toBe("network error: failed to reach API server");

    // Forgotten in one (the message was sent again) is forgotten for the next one too.
    other.forget("b1", "s1", "m-2");
    await settle();
    const third = failureStore(browserStorage(), host);
    await third.load?.();
    expect(third.get("b1", "s1", "m-2")).toBe("");
  });

  it("seen while the application did not answer are handed over at the next load", async () => {
    const { host, setDown } = fakeHost();
    const storage = browserStorage();
    setDown(true);
    const page = failureStore(storage, host);
    await page.load?.();
    page.remember("b1", "s1", "m-4", "stream error: Overloaded");
    await settle();
    setDown(false);

    // The next page at this address joins what it holds to the application's list.
    const reloaded = failureStore(storage, host);
    await reloaded.load?.();
    expect(reloaded.get("b1", "s1", "m-4")).toBe("stream error: Overloaded");
    await settle();
    const elsewhere = failureStore(browserStorage(), host);
    await elsewhere.load?.();
    expect(elsewhere.get("b1", "s1", "m-4")).toBe("stream error: Overloaded");
  });

  it("dropped by the application (their conversation deleted) are not handed back, nor kept in this browser", async () => {
    const { host } = fakeHost();
    const storage = browserStorage();
    const page = failureStore(storage, host);
    await page.load?.();
    page.remember("b1", "s1", "m-1", "cause in a session later deleted");
    page.remember("b1", "s2", "m-2", "cause in a session kept");
    await settle();
    // The application drops the deleted session's cause.
    await host.save({ "kelvanto.failedTurns": JSON.stringify([["b1/s2/m-2", "cause in a session kept"]]) });

    const reloaded = failureStore(storage, host);
    await reloaded.load?.();
    await settle();
    expect([reloaded.get("b1", "s1", "m-1"), reloaded.get("b1", "s2", "m-2")]).toEqual(["", "cause in a session kept"]);
    expect(storage.getItem("kelvanto.failedTurns")).not.toContain("later deleted");
    expect((await host.read())["kelvanto.failedTurns"]).not.toContain("later deleted");
  });

  // Two tabs: each notes a cause the other did not see, one forgets a cause both saw.
  it("noted in two pages at once are all kept; one forgotten in either stays forgotten", async () => {
    const { host } = fakeHost();
    const a = failureStore(browserStorage(), host);
    await a.load?.();
    a.remember("b1", "s1", "m-1", "seen by both");
    await settle();
    const b = failureStore(browserStorage(), host);
    await b.load?.();
    // The ordinary case: one page notes a cause over what it saw.
    a.remember("b1", "s1", "m-2", "noted in tab A");
    await settle();
    expect(JSON.parse((await host.read())["kelvanto.failedTurns"]).map(([k]: [string]) => k)).toEqual(["b1/s1/m-1", "b1/s1/m-2"]);
    b.remember("b1", "s1", "m-3", "noted in tab B");
    b.forget("b1", "s1", "m-1");
    await settle();
    await settle();
    const c = failureStore(browserStorage(), host);
    await c.load?.();
    expect([c.get("b1", "s1", "m-1"), c.get("b1", "s1", "m-2"), c.get("b1", "s1", "m-3")]).toEqual(["", "noted in tab A", "noted in tab B"]);
    expect([b.get("b1", "s1", "m-2"), b.get("b1", "s1", "m-3")]).toEqual(["noted in tab A", "noted in tab B"]);
  });

  it("without the application stay this browser's, as before", () => {
    const storage = browserStorage();
    failureStore(storage).remember("b1", "s1", "m-1", "boom");
    expect(failureStore(storage).get("b1", "s1", "m-1")).toBe("boom");
  });
});
