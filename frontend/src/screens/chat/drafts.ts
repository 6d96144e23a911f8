// What the user wrote and did not send, kept by the page per conversation: the text in the
// message field of each session (also of "no session yet" of a bot), and the messages taken
// from it that could not be sent. Both outlive a switch to another session or bot and a reload.
import type { MessagePart } from "../../api/generated";

const kDraftPrefix = "kelvanto.draft:";
const kUnsentPrefix = "kelvanto.unsent:";

// A message that left the field but did not reach the application.
export interface KeptMessage {
  text: string;
  parts: MessagePart[];
}

export interface DraftStore {
  text(key: string): string;
  setText(key: string, text: string): void;
  unsent(key: string): KeptMessage[];
  setUnsent(key: string, list: readonly KeptMessage[]): void;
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

export function draftStore(storage: Backing | null = browserStorage()): DraftStore {
  // Writes that the store refuses (full, private mode) leave the page's own copy, which lives
  // until the page is left.
  const memory = new Map<string, string>();
  const get = (k: string): string | null => {
    if (memory.has(k)) return memory.get(k) || null;
    try {
      return storage?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  const put = (k: string, v: string) => {
    memory.set(k, v);
    try {
      if (v === "") storage?.removeItem(k);
      else storage?.setItem(k, v);
    } catch {
      // Kept in memory only.
    }
  };
  return {
    text: (key) => get(kDraftPrefix + key) ?? "",
    setText: (key, text) => put(kDraftPrefix + key, text),
    unsent(key) {
      try {
        const v = JSON.parse(get(kUnsentPrefix + key) ?? "[]");
        return Array.isArray(v) ? v.filter(isKept) : [];
      } catch {
        return [];
      }
    },
    setUnsent: (key, list) => put(kUnsentPrefix + key, list.length ? JSON.stringify(list.map((m) => ({ text: m.text, parts: m.parts }))) : ""),
  };
}

// Puts a message back before what was typed since, on a line of its own.
export function joinDraft(returned: string, typed: string): string {
  if (!typed) return returned;
  if (!returned) return typed;
  return `${returned}\n${typed}`;
}
