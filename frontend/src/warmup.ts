// The application warms a user's session up in the background after a user switch and says
// so with "app:session-warmup": "start" before, "done" after. The page shows that it is
// loading meanwhile and reads its lists again 300 ms after "done".
import { signal } from "@preact/signals";
import { on } from "./api/client";
import { browserTimers, type Timers } from "./timers";

export const kWarmupReloadDelayMs = 300;

export class Warmup {
  readonly loading = signal(false);
  // The signed-in cloud user; null while nobody is signed in to an account, and then the
  // application's own user is the page's user, whose warm-ups all count.
  readonly accountUser = signal<string | null>(null);
  private timer: unknown = null;

  constructor(
    private readonly reload: () => void,
    private readonly subscribe: typeof on = on,
    private readonly timers: Timers = browserTimers,
  ) {}

  listen(): () => void {
    return this.subscribe("app:session-warmup", (p) => {
      const user = this.accountUser.value;
      if (user !== null && p?.userID !== user) return;
      if (p?.status === "start") {
        this.loading.value = true;
        return;
      }
      if (p?.status !== "done") return;
      if (this.timer !== null) this.timers.cancel(this.timer);
      this.timer = this.timers.schedule(() => {
        this.timer = null;
        this.loading.value = false;
        this.reload();
      }, kWarmupReloadDelayMs);
    });
  }
}

