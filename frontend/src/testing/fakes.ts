// Stand-ins for the state tests: the application's methods answered by handlers, events
// sent by the test, and timers that run only when the test says so.
import type { call, on } from "../api/client";
import type { Timers } from "../timers";

export type Handlers = Record<string, (...args: any[]) => unknown>;

export function fakeApi(handlers: Handlers) {
  const calls: Array<[string, unknown[]]> = [];
  const api = (async (method: string, ...args: unknown[]) => {
    calls.push([method, args]);
    const h = handlers[method];
    if (!h) throw new Error(`unexpected call ${method}`);
    return h(...args);
  }) as unknown as typeof call;
  const named = (method: string) => calls.filter(([m]) => m === method).map(([, a]) => a);
  return { api, calls, named };
}

export function fakeEvents() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const subscribe = ((event: string, h: (p: unknown) => void) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return () => handlers.get(event)?.delete(h);
  }) as unknown as typeof on;
  const emit = (event: string, payload: unknown) => {
    for (const h of [...(handlers.get(event) ?? [])]) h(payload);
  };
  const count = () => [...handlers.values()].reduce((n, s) => n + s.size, 0);
  return { on: subscribe, emit, count };
}

export function manualTimers() {
  const due: Array<{ fn: () => void; ms: number; live: boolean }> = [];
  const timers: Timers = {
    schedule(fn, ms) {
      const t = { fn, ms, live: true };
      due.push(t);
      return t;
    },
    cancel(h) {
      (h as { live: boolean }).live = false;
    },
  };
  const pending = () => due.filter((t) => t.live);
  const fire = () => {
    for (const t of due.splice(0)) if (t.live) t.fn();
  };
  return { timers, pending, fire };
}

// Lets the promises that are already settled run their continuations.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
