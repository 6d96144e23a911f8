// Why a turn failed, kept beside the message that started it. The history stores the message
// but not the failure, so after a reload an unanswered message is still known as failed from
// the history alone; this adds the cause a page saw. The application keeps the list too (as one
// of the page's entries, beside the drafts), so another browser, or a page at another address,
// finds the cause; the browser's storage holds it until the application's list is read.
import { splitCut } from "./markers";
import type { HostDrafts } from "./drafts";

const kStoreKey = "kelvanto.failedTurns";
// "1" while the application confirmed this browser's last write of the list: its list is then
// the whole truth, and a cause it dropped (its conversation deleted) is not handed back.
const kConfirmedKey = "kelvanto.failedTurns.confirmed";
// Older causes are dropped beyond this many.
export const kMaxFailures = 100;

export interface FailureStore {
  get(bot: string, session: string, messageId: string): string;
  remember(bot: string, session: string, messageId: string, error: string): void;
  forget(bot: string, session: string, messageId: string): void;
  // Reads the application's list and joins this browser's to it. Never fails.
  load?(): Promise<void>;
}

type Backing = Pick<Storage, "getItem" | "setItem">;

function browserStorage(): Backing | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

function parsedList(text: string | null | undefined): Array<[string, string]> {
  try {
    const v = JSON.parse(text ?? "[]");
    return Array.isArray(v) ? v.filter((e) => Array.isArray(e) && typeof e[0] === "string" && typeof e[1] === "string") : [];
  } catch {
    return [];
  }
}

// The list as this page changed it (`mine`, from `base`) over the one another page stored
// meanwhile: the causes this page dropped stay dropped, those it noted are noted, and those
// only the other page noted stay.
export function mergeFailures(base: readonly [string, string][], mine: readonly [string, string][], stored: readonly [string, string][]): Array<[string, string]> {
  const before = new Map(base);
  const now = new Map(mine);
  const dropped = new Set(base.filter(([k]) => !now.has(k)).map(([k]) => k));
  const noted = mine.filter(([k, cause]) => before.get(k) !== cause);
  const changed = new Set(noted.map(([k]) => k));
  return [...stored.filter(([k]) => !dropped.has(k) && !changed.has(k)), ...noted].slice(-kMaxFailures);
}

export function failureStore(storage: Backing | null = browserStorage(), host: HostDrafts | null = null): FailureStore {
  const key = (bot: string, session: string, id: string) => `${bot}/${session}/${id}`;
  // The application's list once read (joined with this browser's); before, the browser's.
  let kept: Array<[string, string]> | null = null;
  const read = (): Array<[string, string]> => {
    if (kept) return kept;
    try {
      return parsedList(storage?.getItem(kStoreKey));
    } catch {
      return [];
    }
  };
  const setLocal = (k: string, v: string) => {
    try {
      storage?.setItem(k, v);
    } catch {
      // A full or refused store only loses the cause; the message still shows as failed.
    }
  };
  // What the application held of the list when this page last heard from it (null before it
  // was read): the list is written only over that, so a cause another page noted meanwhile
  // is not lost. One write goes at a time; the newest list waits behind it.
  let seen: string | null = null;
  let flying = false;
  let next: string | null = null;
  const send = (text: string) => {
    if (!host) return;
    if (flying) {
      next = text;
      return;
    }
    flying = true;
    const over = seen !== null && host.saveOver ? host.saveOver({ [kStoreKey]: text }, { [kStoreKey]: seen }) : host.save({ [kStoreKey]: text }).then(() => ({}));
    const after = () => {
      flying = false;
      const due = next;
      next = null;
      if (due !== null) send(due);
    };
    over.then(
      (refused: Record<string, string> | null) => {
        const stored = refused?.[kStoreKey];
        if (typeof stored === "string") {
          const base = seen ?? "";
          seen = stored;
          const list = mergeFailures(parsedList(base), parsedList(next ?? text), parsedList(stored));
          const merged = list.length ? JSON.stringify(list) : "";
          if (kept) kept = list;
          setLocal(kStoreKey, merged || "[]");
          next = merged;
        } else {
          seen = text;
          if (next === null) setLocal(kConfirmedKey, "1");
        }
        after();
      },
      () => after(),
    );
  };
  const write = (list: Array<[string, string]>) => {
    const text = JSON.stringify(list.slice(-kMaxFailures));
    if (kept) kept = parsedList(text);
    setLocal(kStoreKey, text);
    if (!host) return;
    // Refused or not there: the browser's copy is joined in at the next load.
    setLocal(kConfirmedKey, "");
    send(text);
  };
  let loading: Promise<void> | null = null;
  const load = async () => {
    if (!host) return;
    let there: Array<[string, string]>;
    try {
      const read = (await host.read())?.[kStoreKey];
      seen = typeof read === "string" ? read : "";
      there = parsedList(read);
    } catch {
      return;
    }
    const here = read();
    let confirmed = false;
    try {
      confirmed = storage?.getItem(kConfirmedKey) === "1";
    } catch {
      // Not known: joined as a write that was not confirmed.
    }
    if (confirmed) {
      kept = there;
      setLocal(kStoreKey, JSON.stringify(there));
      return;
    }
    const names = new Set(there.map(([k]) => k));
    const joined = [...there, ...here.filter(([k]) => !names.has(k))].slice(-kMaxFailures);
    kept = joined;
    if (joined.length !== there.length) write(joined);
  };
  return {
    load() {
      loading ??= load();
      return loading;
    },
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
