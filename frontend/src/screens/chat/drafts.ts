// What the user wrote and did not send, kept by the page per conversation: the text in the
// message field of each session (also of "no session yet" of a bot), an edit of an earlier
// message under way, and the messages taken from it that could not be sent. All outlive a
// switch to another session or bot and a reload.
import type { MessagePart } from "../../api/generated";
import { browserTimers, type Timers } from "../../timers";

const kDraftPrefix = "kelvanto.draft:";
const kUnsentPrefix = "kelvanto.unsent:";
const kEditPrefix = "kelvanto.edit:";
// What is typed reaches the page's storage at most this often: the storage writes the whole
// text at every write, which makes every key slow in a long draft. The page's own copy is
// current at once, and flush() stores what waits when the page hides or the field changes
// conversation.
export const kDraftStoreDelayMs = 250;

// A message that left the field but did not reach the application, with why it did not
// (the failure's text; absent while it was on its way), so a reload still names the cause.
export interface KeptMessage {
  text: string;
  parts: MessagePart[];
  error?: string;
}

// An edit of an earlier message (`editing`, its identifier) as far as it was typed.
export interface KeptEdit {
  editing: string;
  text: string;
  parts: MessagePart[];
}

export interface DraftStore {
  text(key: string): string;
  setText(key: string, text: string): void;
  unsent(key: string): KeptMessage[];
  setUnsent(key: string, list: readonly KeptMessage[]): void;
  edit(key: string): KeptEdit | null;
  setEdit(key: string, edit: KeptEdit | null): void;
  // Stores at once what waits for its turn.
  flush(): void;
}

type Backing = Pick<Storage, "getItem" | "setItem" | "removeItem">;

function browserStorage(): Backing | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// The key of a conversation: its bot and its session ("" before the bot has one open).
export function draftKey(bot: string, session: string): string {
  return `${bot}/${session}`;
}

function isKept(v: unknown): v is KeptMessage {
  const o = v as KeptMessage | null;
  return !!o && typeof o.text === "string" && Array.isArray(o.parts);
}

function isEdit(v: unknown): v is KeptEdit {
  return isKept(v) && typeof (v as KeptEdit).editing === "string" && (v as KeptEdit).editing !== "";
}

function parsed(text: string | null): unknown {
  try {
    return JSON.parse(text ?? "null");
  } catch {
    return null;
  }
}

export function draftStore(storage: Backing | null = browserStorage(), timers: Timers = browserTimers, delayMs = kDraftStoreDelayMs): DraftStore {
  // The page's own copy: current at every change, and all there is of a write the store
  // refused (full, private mode), which lives until the page is left.
  const memory = new Map<string, string>();
  // Writes waiting for their turn, made into text only when they are stored: a long draft is
  // not copied at every key.
  const waiting = new Map<string, () => string>();
  let timer: unknown = null;
  const get = (k: string): string | null => {
    if (memory.has(k)) return memory.get(k) || null;
    try {
      return storage?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  const store = (k: string, v: string) => {
    try {
      if (v === "") storage?.removeItem(k);
      else storage?.setItem(k, v);
    } catch {
      // Kept in memory only.
    }
  };
  const flush = () => {
    if (timer !== null) timers.cancel(timer);
    timer = null;
    const due = [...waiting];
    waiting.clear();
    for (const [k, v] of due) store(k, v());
  };
  const put = (k: string, v: string) => {
    memory.set(k, v);
    store(k, v);
  };
  // Stored with the next flush; what waited for the same key is replaced.
  const later = (k: string, v: () => string) => {
    waiting.set(k, v);
    if (timer === null && storage) timer = timers.schedule(flush, delayMs);
  };
  const edits = new Map<string, KeptEdit | null>();
  return {
    text: (key) => get(kDraftPrefix + key) ?? "",
    setText(key, text) {
      memory.set(kDraftPrefix + key, text);
      later(kDraftPrefix + key, () => text);
    },
    unsent(key) {
      const v = parsed(get(kUnsentPrefix + key) ?? "[]");
      return Array.isArray(v)
        ? v.filter(isKept).map((m) => (typeof m.error === "string" && m.error ? { text: m.text, parts: m.parts, error: m.error } : { text: m.text, parts: m.parts }))
        : [];
    },
    setUnsent: (key, list) =>
      put(kUnsentPrefix + key, list.length ? JSON.stringify(list.map((m) => (m.error ? { text: m.text, parts: m.parts, error: m.error } : { text: m.text, parts: m.parts }))) : ""),
    edit(key) {
      if (edits.has(key)) return edits.get(key) ?? null;
      const v = parsed(get(kEditPrefix + key));
      return isEdit(v) ? { editing: v.editing, text: v.text, parts: v.parts } : null;
    },
    setEdit(key, edit) {
      const kept = edit && { editing: edit.editing, text: edit.text, parts: [...edit.parts] };
      edits.set(key, kept);
      later(kEditPrefix + key, () => (kept ? JSON.stringify(kept) : ""));
    },
    flush,
  };
}

// Puts a message back before what was typed since, on a line of its own.
export function joinDraft(returned: string, typed: string): string {
  if (!typed) return returned;
  if (!returned) return typed;
  return `${returned}\n${typed}`;
}
