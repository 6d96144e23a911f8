// Why a turn failed, kept by the page beside the message that started it. The history stores
// the message but not the failure, so after a reload an unanswered message is still known as
// failed from the history alone; this adds the cause when this browser saw it.
import { splitCut } from "./markers";

const kStoreKey = "kelvanto.failedTurns";
// Older causes are dropped beyond this many.
export const kMaxFailures = 100;

export interface FailureStore {
  get(bot: string, session: string, messageId: string): string;
  remember(bot: string, session: string, messageId: string, error: string): void;
  forget(bot: string, session: string, messageId: string): void;
}

type Backing = Pick<Storage, "getItem" | "setItem">;

function browserStorage(): Backing | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function failureStore(storage: Backing | null = browserStorage()): FailureStore {
  const key = (bot: string, session: string, id: string) => `${bot}/${session}/${id}`;
  const read = (): Array<[string, string]> => {
    try {
      const v = JSON.parse(storage?.getItem(kStoreKey) ?? "[]");
      return Array.isArray(v) ? v.filter((e) => Array.isArray(e) && typeof e[0] === "string" && typeof e[1] === "string") : [];
    } catch {
      return [];
    }
  };
  const write = (list: Array<[string, string]>) => {
    try {
      storage?.setItem(kStoreKey, JSON.stringify(list.slice(-kMaxFailures)));
    } catch {
      // A full or refused store only loses the cause; the message still shows as failed.
    }
  };
  return {
    get: (b, s, id) => read().find(([k]) => k === key(b, s, id))?.[1] ?? "",
    remember(b, s, id, error) {
      const k = key(b, s, id);
      write([...read().filter(([x]) => x !== k), [k, error]]);
    },
    forget(b, s, id) {
      const k = key(b, s, id);
      const list = read();
      if (list.some(([x]) => x === k)) write(list.filter(([x]) => x !== k));
    },
  };
}

// The user messages of `list` that no answer followed: the next message is the user's too, or
// the part of an answer its failed turn kept (a cut answer), or it is the last and no turn is
// running for it.
export function unanswered(list: readonly { id: string; role: string; content?: string }[], running: boolean): Set<string> {
  const out = new Set<string>();
  list.forEach((m, i) => {
    if (m.role !== "user") return;
    const next = list[i + 1];
    if (next ? next.role === "user" || cutAnswer(next) : !running) out.add(m.id);
  });
  return out;
}

// The message is the part of an answer its failed turn kept.
export function cutAnswer(m: { role: string; content?: string } | undefined): boolean {
  return m?.role === "assistant" && splitCut(m.content ?? "").cut;
}
