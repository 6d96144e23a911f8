// What the user wrote and did not send, kept per conversation: the text in the message field
// of each session (also of "no session yet" of a bot), an edit of an earlier message under
// way, and the messages taken from it that could not be sent. All outlive a switch to another
// session or bot, a reload and a start of the application at another address.
//
// The application keeps them (GetPageDrafts/SavePageDrafts): the browser's storage belongs to
// one address, and the host serves at another whenever its usual port is taken. The browser's
// storage still gets every write first: it holds what the application has not confirmed (a
// write while it was down), which the next page at this address hands over; and what a page
// kept there before the application kept drafts is taken into the application's once.
import { call, errorText } from "../../api/client";
import type { MessagePart } from "../../api/generated";
import { browserTimers, type Timers } from "../../timers";

const kDraftPrefix = "kelvanto.draft:";
const kUnsentPrefix = "kelvanto.unsent:";
const kEditPrefix = "kelvanto.edit:";
const kPrefixes = [kDraftPrefix, kUnsentPrefix, kEditPrefix];
// The entries written in this browser's storage that the application has not confirmed yet
// (each name with the application's value it changed, null when not known), and the mark that
// this address's older entries were taken into the application's.
const kUnsavedKey = "kelvanto.drafts.unsaved";
const kTakenKey = "kelvanto.drafts.taken";
// What is typed reaches the page's storage at most this often: the storage writes the whole
// text at every write, which makes every key slow in a long draft. The page's own copy is
// current at once, and flush() stores what waits when the page hides or the field changes
// conversation.
export const kDraftStoreDelayMs = 250;
// A store writes the whole draft to the browser's storage and sends it whole to the
// application, on the page's only thread: for a long draft that takes a good part of the
// interval, and the keys typed meanwhile wait for it. The next store waits at least this many
// times as long as the last one took, so storing keeps a small share of the page's time
// whatever the draft's size.
export const kDraftStoreShare = 10;

// A message that left the field but did not reach the application, with why it did not
// (the failure's text; absent while it was on its way), so a reload still names the cause.
export interface KeptMessage {
  text: string;
  parts: MessagePart[];
  error?: string;
}

// An edit of an earlier message (`editing`, its identifier, `at` its time) as far as it was
// typed. Its parts that came from that message are kept as a reference to their place there
// (see fromMessage), read again when the edit is sent: a photo is not written again at every
// key. An edit kept before that holds its parts whole, and is read as it is.
export interface KeptEdit {
  editing: string;
  text: string;
  parts: MessagePart[];
  at?: number;
}

// The parts of an edit that are the edited message's own, each with its place among that
// message's parts; kept by reference.
export const fromMessage = new WeakMap<MessagePart, number>();

// A part kept by reference: what its chip shows, marked as left out, with its place in the
// edited message.
function reference(p: MessagePart, index: number): MessagePart {
  const size = p.base64?.length ?? p.url?.length ?? 0;
  const { base64: _b, url: _u, ...rest } = p;
  return { ...rest, meta: { ...(typeof p.meta === "object" && p.meta ? p.meta : {}), leftOut: size, part: index } };
}

// The place in the edited message of a part kept by reference; -1 for any other part.
export function referencedPart(p: MessagePart): number {
  const meta = p.meta as { leftOut?: unknown; part?: unknown } | null | undefined;
  return typeof meta === "object" && meta !== null && typeof meta.leftOut === "number" && typeof meta.part === "number" ? meta.part : -1;
}

// Words stored by another page meanwhile (`stored`) beside the ones this page typed (`mine`,
// changed from `base`): nothing of either is dropped. Words added at the end on both sides
// follow each other; otherwise one that holds the other is taken, else both are kept.
export function mergeDraft(base: string, mine: string, stored: string): string {
  if (stored === base) return mine;
  if (mine === base || stored.includes(mine)) return stored;
  if (mine.includes(stored)) return mine;
  if (mine.startsWith(base) && stored.startsWith(base)) return stored + mine.slice(base.length);
  return joinDraft(stored, mine);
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
  // Resolves once what was stored is on its way to the application (or cannot go): at once,
  // unless it waits behind a write still on its way.
  sent?(): Promise<void>;
  // Told when words another page stored meanwhile were merged into a conversation's draft
  // (its key, and what it holds now).
  onMerged?(listener: (key: string, text: string) => void): void;
  // Reads what the application keeps, with what this browser holds for it; until it is read
  // the browser's storage is all there is. Never fails: without the application, the same.
  load(): Promise<void>;
  // Told after each write to the application: why it was refused (a full disk), or null once
  // one succeeds. What was refused goes again with the next write.
  onSave?(listener: (error: string | null) => void): void;
}

// Where the application keeps the entries, by name; an empty value removes one.
// With `saveOver`, an entry named in `bases` is written only while the application still
// holds that value; the entries refused come back with what it holds.
export interface HostDrafts {
  read(): Promise<Record<string, string>>;
  save(changes: Record<string, string>): Promise<unknown>;
  saveOver?(changes: Record<string, string>, bases: Record<string, string>): Promise<Record<string, string>>;
}

export function appDrafts(api: typeof call = call): HostDrafts {
  return {
    read: () => api("GetPageDrafts"),
    save: (changes) => api("SavePageDrafts", changes),
    saveOver: (changes, bases) => api("SavePageDraftsOver", changes, bases),
  };
}

type Backing = Pick<Storage, "getItem" | "setItem" | "removeItem"> & Partial<Pick<Storage, "key" | "length">>;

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

// An entry this address kept before the application kept drafts, beside the application's
// entry of the same name: nothing of either is dropped. Texts are joined (the older first),
// not-sent messages listed once each; of two edits of one conversation the application's is
// the later.
export function takeOlder(key: string, older: string, kept: string | undefined): string {
  if (!kept || kept === older) return older;
  if (key.startsWith(kDraftPrefix)) {
    if (kept.includes(older)) return kept;
    if (older.includes(kept)) return older;
    return joinDraft(older, kept);
  }
  if (key.startsWith(kUnsentPrefix)) {
    const [a, b] = [parsed(older), parsed(kept)];
    if (!Array.isArray(a) || !Array.isArray(b)) return Array.isArray(b) ? kept : older;
    const seen = new Set(b.map((m) => JSON.stringify(m)));
    const added = a.filter((m) => !seen.has(JSON.stringify(m)));
    return added.length ? JSON.stringify([...added, ...b]) : kept;
  }
  return kept;
}

export function draftStore(
  storage: Backing | null = browserStorage(),
  timers: Timers = browserTimers,
  delayMs = kDraftStoreDelayMs,
  host: HostDrafts | null = null,
  now: () => number = () => performance.now(),
): DraftStore {
  // The page's own copy: current at every change, and all there is of a write the store
  // refused (full, private mode), which lives until the page is left.
  const memory = new Map<string, string>();
  // Writes waiting for their turn, made into text only when they are stored: a long draft is
  // not copied at every key.
  const waiting = new Map<string, () => string>();
  let timer: unknown = null;
  // How long the last store took.
  let lastStoreMs = 0;
  // What the application keeps, once read; null before (or without the application).
  let kept: Map<string, string> | null = null;
  const local = (k: string): string | null => {
    try {
      return storage?.getItem(k) ?? null;
    } catch {
      return null;
    }
  };
  const setLocal = (k: string, v: string) => {
    try {
      if (v === "") storage?.removeItem(k);
      else storage?.setItem(k, v);
    } catch {
      // Kept in memory (and by the application) only.
    }
  };
  const get = (k: string): string | null => {
    if (memory.has(k)) return memory.get(k) || null;
    if (kept) return kept.get(k) ?? null;
    return local(k);
  };
  // Names written here and not confirmed by the application, each with the application's
  // value it replaced: when the application still holds that value at the next load, nothing
  // changed it elsewhere meanwhile and this write is the newer.
  const unsaved = new Map<string, string | null>(
    ((v) => (v && typeof v === "object" && !Array.isArray(v) ? Object.entries(v).filter((e): e is [string, string | null] => typeof e[1] === "string" || e[1] === null) : []))(parsed(local(kUnsavedKey))),
  );
  const noteUnsaved = () => setLocal(kUnsavedKey, unsaved.size ? JSON.stringify(Object.fromEntries(unsaved)) : "");
  // Changes for the application, sent one batch at a time; a batch refused goes again with
  // the next one (under newer values of the same names).
  const outgoing = new Map<string, string>();
  let inFlight: Map<string, string> | null = null;
  let saved: ((error: string | null) => void) | null = null;
  let merged: ((key: string, text: string) => void) | null = null;
  // What the application held of each draft's words when this page last heard from it: a
  // draft is written over only that, so words another page stored meanwhile are not lost.
  const seen = new Map<string, string>();
  let waiters: (() => void)[] = [];
  const wake = () => {
    const due = waiters;
    waiters = [];
    for (const w of due) w();
  };
  // Words another page stored, refused to this one's write: merged with what this page holds
  // now, shown, and written over what is stored.
  const takeTheirs = (refused: Record<string, string>, batch: Map<string, string>) => {
    for (const [k, stored] of Object.entries(refused ?? {})) {
      if (typeof stored !== "string") continue;
      const base = seen.get(k) ?? "";
      seen.set(k, stored);
      const mine = memory.get(k) ?? outgoing.get(k) ?? batch.get(k) ?? "";
      const text = mergeDraft(base, mine, stored);
      waiting.delete(k);
      memory.set(k, text);
      store(k, text);
      merged?.(k.slice(kDraftPrefix.length), text);
    }
  };
  const send = () => {
    if (!host || inFlight || outgoing.size === 0) {
      if (!host || outgoing.size === 0) wake();
      return;
    }
    const batch = new Map(outgoing);
    outgoing.clear();
    inFlight = batch;
    wake();
    // Once the application's drafts were read, a draft's words go over what was seen there.
    const bases = kept && host.saveOver ? Object.fromEntries([...batch.keys()].filter((k) => k.startsWith(kDraftPrefix)).map((k) => [k, seen.get(k) ?? ""])) : null;
    const saving = bases && Object.keys(bases).length ? host.saveOver!(Object.fromEntries(batch), bases) : host.save(Object.fromEntries(batch)).then(() => ({}));
    saving.then(
      (refused: Record<string, string>) => {
        inFlight = null;
        for (const [k, v] of batch) {
          if (refused && k in refused) continue;
          seen.set(k, v);
          if (!outgoing.has(k)) unsaved.delete(k);
        }
        takeTheirs(refused, batch);
        noteUnsaved();
        saved?.(null);
        send();
      },
      (err: unknown) => {
        inFlight = null;
        for (const [k, v] of batch) if (!outgoing.has(k)) outgoing.set(k, v);
        saved?.(errorText(err));
        wake();
      },
    );
  };
  const store = (k: string, v: string) => {
    setLocal(k, v);
    if (!host) return;
    if (!unsaved.has(k)) unsaved.set(k, kept ? (kept.get(k) ?? "") : null);
    if (v === "") kept?.delete(k);
    else kept?.set(k, v);
    noteUnsaved();
    outgoing.set(k, v);
    send();
  };
  const flush = () => {
    if (timer !== null) timers.cancel(timer);
    timer = null;
    const due = [...waiting];
    waiting.clear();
    const started = now();
    for (const [k, v] of due) store(k, v());
    send();
    if (due.length) lastStoreMs = now() - started;
  };
  let loading: Promise<void> | null = null;
  const load = async () => {
    if (!host) return;
    let read: Record<string, string>;
    try {
      read = await host.read();
    } catch {
      return;
    }
    const merged = new Map(Object.entries(read ?? {}).filter(([, v]) => typeof v === "string" && v !== ""));
    for (const [k, v] of merged) seen.set(k, v);
    const taken = local(kTakenKey) === "1";
    const names: string[] = [];
    try {
      for (let i = 0; storage?.key && i < (storage.length ?? 0); i++) {
        const k = storage.key(i);
        if (k && kPrefixes.some((p) => k.startsWith(p))) names.push(k);
      }
    } catch {
      // A storage that cannot be listed hands over what is marked unsaved only.
    }
    for (const k of new Set([...names, ...unsaved.keys()])) {
      const v = local(k) ?? "";
      const there = merged.get(k) ?? "";
      let now: string | null = null;
      if (unsaved.has(k)) {
        // Written here and not confirmed: the newer one, a removal too, unless the application's
        // value changed elsewhere meanwhile; then both are kept.
        const base = unsaved.get(k);
        now = base !== null && base === there ? v : v === "" ? there : takeOlder(k, v, there);
      } else if (!taken && v) {
        // Kept here before the application kept drafts: taken in with the application's.
        now = takeOlder(k, v, there);
      }
      // A write of this page still on its way is newer than both.
      if (outgoing.has(k) || inFlight?.has(k)) continue;
      if (now === null || now === there) {
        unsaved.delete(k);
        // Confirmed here before and gone from the application's entries: it removed the entry
        // (sent at another address, or its conversation deleted), and this copy goes too.
        if (now === null && v && !there) setLocal(k, "");
        continue;
      }
      if (now === "") merged.delete(k);
      else merged.set(k, now);
      if (now !== v) setLocal(k, now);
      unsaved.set(k, there);
      outgoing.set(k, now);
    }
    kept = merged;
    noteUnsaved();
    setLocal(kTakenKey, "1");
    send();
  };
  // Stored with the next flush; what waited for the same key is replaced.
  const later = (k: string, v: () => string) => {
    waiting.set(k, v);
    if (timer === null && (storage || host)) timer = timers.schedule(flush, Math.max(delayMs, kDraftStoreShare * lastStoreMs));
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
    // Stored with the next flush as typed words are: a message on its way is sent and taken
    // off the list in a moment, and its files are not written for that moment.
    setUnsent(key, list) {
      const k = kUnsentPrefix + key;
      const value = list.length ? JSON.stringify(list.map((m) => (m.error ? { text: m.text, parts: m.parts, error: m.error } : { text: m.text, parts: m.parts }))) : "";
      memory.set(k, value);
      later(k, () => value);
    },
    edit(key) {
      if (edits.has(key)) return edits.get(key) ?? null;
      const v = parsed(get(kEditPrefix + key));
      if (!isEdit(v)) return null;
      const at = typeof v.at === "number" ? v.at : undefined;
      for (const p of v.parts) if (at !== undefined && referencedPart(p) >= 0) fromMessage.set(p, referencedPart(p));
      return { editing: v.editing, text: v.text, parts: v.parts, ...(at !== undefined ? { at } : {}) };
    },
    setEdit(key, edit) {
      const kept = edit && { editing: edit.editing, text: edit.text, parts: [...edit.parts], ...(edit.at !== undefined ? { at: edit.at } : {}) };
      edits.set(key, kept);
      const stored = () => {
        if (!kept) return "";
        const refs = (p: MessagePart) => (fromMessage.has(p) ? reference(p, fromMessage.get(p)!) : p);
        return JSON.stringify({ ...kept, parts: kept.at !== undefined ? kept.parts.map(refs) : kept.parts });
      };
      later(kEditPrefix + key, stored);
    },
    flush,
    sent() {
      // Nothing waits, or what waits was refused (a full disk) and goes with the next write.
      if (!host || outgoing.size === 0 || !inFlight) return Promise.resolve();
      return new Promise<void>((resolve) => waiters.push(resolve));
    },
    onMerged(listener) {
      merged = listener;
    },
    load() {
      loading ??= load();
      return loading;
    },
    onSave(listener) {
      saved = listener;
    },
  };
}

// Puts a message back before what was typed since, on a line of its own.
export function joinDraft(returned: string, typed: string): string {
  if (!typed) return returned;
  if (!returned) return typed;
  return `${returned}\n${typed}`;
}
