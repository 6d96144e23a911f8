import { describe, expect, it } from "vitest";
import { fakeEvents, manualTimers } from "./testing/fakes";
import { kWarmupReloadDelayMs, Warmup } from "./warmup";

describe("user-session warm-up", () => {
  it("shows loading from start and reloads 300 ms after done, once for done events close together", () => {
    const events = fakeEvents();
    const timers = manualTimers();
    let reloads = 0;
    const w = new Warmup(() => reloads++, events.on, timers.timers);
    w.listen();
    events.emit("app:session-warmup", { userID: "u1", status: "start" });
    expect(w.loading.value).toBe(true);
    events.emit("app:session-warmup", { userID: "u1", status: "done" });
    events.emit("app:session-warmup", { userID: "u1", status: "done" });
    expect(timers.pending().map((t) => t.ms)).toEqual([kWarmupReloadDelayMs]);
    expect(reloads).toBe(0);
    timers.fire();
    expect([reloads, w.loading.value]).toEqual([1, false]);
  });

  it("ignores another user's warm-up once an account user is signed in", () => {
    const events = fakeEvents();
    const timers = manualTimers();
    let reloads = 0;
    const w = new Warmup(() => reloads++, events.on, timers.timers);
    w.listen();
    w.accountUser.value = "u1";
    events.emit("app:session-warmup", { userID: "u2", status: "start" });
    events.emit("app:session-warmup", { userID: "u2", status: "done" });
    expect([w.loading.value, timers.pending().length]).toEqual([false, 0]);
    events.emit("app:session-warmup", { userID: "u1", status: "done" });
    timers.fire();
    expect(reloads).toBe(1);
  });
});
