// Timers the screens' state uses, injectable so tests drive them without waiting.
export interface Timers {
  schedule(fn: () => void, ms: number): unknown;
  cancel(handle: unknown): void;
}

export const browserTimers: Timers = {
  schedule: (fn, ms) => setTimeout(fn, ms),
  cancel: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// A line of text shown to the user, and whether it reports a failure.
export interface Note {
  text: string;
  error: boolean;
}
