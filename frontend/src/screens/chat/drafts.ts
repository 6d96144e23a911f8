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
// changed from `base`): each side's changes to `base` are made, nothing either added is
// dropped, what either removed (sent, deleted) stays removed, and words both kept are there
// once. Where both added words at one place, the stored ones come first; two texts that keep
// nothing of `base` go on lines of their own.
export function mergeDraft(base: string, mine: string, stored: string): string {
  if (stored === base || mine === stored) return mine;
  if (mine === base) return stored;
  const m = changesOf(base, mine);
  const s = changesOf(base, stored);
  const apart = base !== "" && !m.kept.includes(1) && !s.kept.includes(1);
  const out: string[] = [];
  let run = -1;
  for (let i = 0; i <= base.length; i++) {
    const theirs = s.added.get(i) ?? "";
    const ours = m.added.get(i) ?? "";
    if (theirs || ours) {
      if (run >= 0) out.push(base.slice(run, i));
      run = -1;
      out.push(!theirs ? ours : !ours || theirs.includes(ours) ? theirs : ours.includes(theirs) ? ours : apart ? joinDraft(theirs, ours) : theirs + ours);
    }
    if (i < base.length && m.kept[i] && s.kept[i]) {
      if (run < 0) run = i;
    } else if (run >= 0) {
      out.push(base.slice(run, i));
      run = -1;
    }
  }
  return out.join("");
}

// What `text` keeps of `base`, character by character, and what it adds in each place between
// them (place i is before base[i]). Only the part between what both share at the start and at
// the end is compared: typing changes one place at a time, and a long draft stays cheap. A
// middle too large to compare counts as replaced whole.
const kCompareCells = 1_000_000;
function changesOf(base: string, text: string): { kept: Uint8Array; added: Map<number, string> } {
  const kept = new Uint8Array(base.length);
  const added = new Map<number, string>();
  const most = Math.min(base.length, text.length);
  let head = 0;
  while (head < most && base[head] === text[head]) head++;
  // A character in two halves (a surrogate pair) is compared whole.
  if (head > 0 && head < base.length && isLowHalf(base.charCodeAt(head))) head--;
  let tail = 0;
  while (tail < most - head && base[base.length - 1 - tail] === text[text.length - 1 - tail]) tail++;
  if (tail > 0 && tail < base.length - head && isLowHalf(base.charCodeAt(base.length - tail))) tail--;
  kept.fill(1, 0, head);
  kept.fill(1, base.length - tail);
  const b = Array.from(base.slice(head, base.length - tail));
  const t = Array.from(text.slice(head, text.length - tail));
  // Where each of b's characters starts in base.
  const at: number[] = [];
  for (let i = 0, o = head; i <= b.length; o += b[i]?.length ?? 0, i++) at.push(o);
  const pairs = b.length && t.length && b.length * t.length <= kCompareCells ? sameRuns(common(b, t), b.length) : [];
  let j = 0;
  for (const [bi, ti] of [...pairs, [b.length, t.length]]) {
    if (ti > j) added.set(at[bi], t.slice(j, ti).join(""));
    if (bi < b.length) kept.fill(1, at[bi], at[bi + 1]);
    j = ti + 1;
  }
  return { kept, added };
}

function isLowHalf(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

// Of the characters two texts share, those in runs long enough to be the same words, and
// only when they are most of `length` (the base's part compared): letters two unrelated texts
// share here and there would weave them into each other.
const kSameRun = 4;
function sameRuns(pairs: Array<[number, number]>, length: number): Array<[number, number]> {
  const out: Array<[number, number]> = [];
  for (let i = 0; i < pairs.length; ) {
    let j = i + 1;
    while (j < pairs.length && pairs[j][0] === pairs[j - 1][0] + 1 && pairs[j][1] === pairs[j - 1][1] + 1) j++;
    if (j - i >= kSameRun) out.push(...pairs.slice(i, j));
    i = j;
  }
  return out.length * 2 >= length ? out : [];
}

// The longest common subsequence of a and b, as pairs of places.
function common(a: string[], b: string[]): Array<[number, number]> {
  const w = b.length + 1;
  const len = new Uint16Array((a.length + 1) * w);
  for (let i = a.length - 1; i >= 0; i--)
    for (let j = b.length - 1; j >= 0; j--)
      len[i * w + j] = a[i] === b[j] ? len[(i + 1) * w + j + 1] + 1 : Math.max(len[(i + 1) * w + j], len[i * w + j + 1]);
  const out: Array<[number, number]> = [];
  for (let i = 0, j = 0; i < a.length && j < b.length; ) {
    if (a[i] === b[j]) out.push([i++, j++]);
    else if (len[(i + 1) * w + j] >= len[i * w + j + 1]) i++;
    else j++;
  }
  return out;
}

// A list of messages not sent, as stored, each as its text (its identity).
function keptList(value: string): string[] {
  const v = parsed(value || "[]");
  return Array.isArray(v) ? v.filter(isKept).map((m) => JSON.stringify(m)) : [];
}

function counts(list: readonly string[]): Map<string, number> {
  const n = new Map<string, number>();
  for (const x of list) n.set(x, (n.get(x) ?? 0) + 1);
  return n;
}

// The messages not sent of a conversation, as this page changed them (`mine`, from `base`)
// over what another page stored meanwhile: those this page took off (sent, taken back) stay
// off, those it added are added once, and those only the other page added stay.
export function mergeUnsent(base: string, mine: string, stored: string): string {
  if (stored === base || mine === stored) return mine;
  if (mine === base) return stored;
  const [b, m, s] = [keptList(base), keptList(mine), keptList(stored)];
  const [nb, nm, ns] = [counts(b), counts(m), counts(s)];
  const drop = new Map<string, number>();
  for (const [x, n] of nb) if (n > (nm.get(x) ?? 0)) drop.set(x, n - (nm.get(x) ?? 0));
  const out: string[] = [];
  for (const x of s) {
    const d = drop.get(x) ?? 0;
    if (d > 0) drop.set(x, d - 1);
    else out.push(x);
  }
  // Added here, unless the stored list gained it too.
  const add = new Map<string, number>();
  for (const [x, n] of nm) add.set(x, Math.max(0, n - (nb.get(x) ?? 0)) - Math.max(0, (ns.get(x) ?? 0) - (nb.get(x) ?? 0)));
  for (const x of m) {
    const a = add.get(x) ?? 0;
    if (a <= 0) continue;
    add.set(x, a - 1);
    out.push(x);
  }
  return out.length ? `[${out.join(",")}]` : "";
}

function editOf(value: string): KeptEdit | null {
  const v = parsed(value || "null");
  return isEdit(v) ? v : null;
}

// A conversation's edit of an earlier message as this page changed it (`mine`, from `base`)
// over what another page stored meanwhile. `value` is what the entry holds then; `ended` when
// the edit this page holds is no longer the conversation's (sent or closed elsewhere, or
// another message's edit stored first), and `words` what this page typed into it that was not
// sent: they go to the conversation's draft. An edit this page ended (sent, closed) is not
// brought back, and words another page typed into it go to that draft too.
export function mergeEdit(base: string, mine: string, stored: string): { value: string; ended: boolean; words: string } {
  if (stored === base || mine === stored) return { value: mine, ended: false, words: "" };
  if (mine === base) return { value: stored, ended: false, words: "" };
  const [b, m, s] = [editOf(base), editOf(mine), editOf(stored)];
  const from = (e: KeptEdit | null, of: KeptEdit | null) => (e && of && e.editing === of.editing ? e.text : "");
  if (!m) {
    // Ended here: what another page typed into that same edit meanwhile is kept as words.
    if (s && b && s.editing === b.editing) return { value: "", ended: false, words: mergeDraft(b.text, "", s.text) };
    return { value: stored, ended: false, words: "" };
  }
  if (!s) {
    if (b && b.editing === m.editing) return { value: "", ended: true, words: mergeDraft(b.text, m.text, "") };
    return { value: mine, ended: false, words: "" };
  }
  if (s.editing !== m.editing) return { value: stored, ended: true, words: mergeDraft(from(b, m), m.text, "") };
  const seen = new Set([...(b?.parts ?? []), ...m.parts].map((p) => JSON.stringify(p)));
  const parts = [...m.parts, ...s.parts.filter((p) => !seen.has(JSON.stringify(p)))];
  const at = m.at ?? s.at;
  const value = JSON.stringify({ editing: m.editing, text: mergeDraft(from(b, m), m.text, s.text), parts, ...(at !== undefined ? { at } : {}) });
  return { value, ended: false, words: "" };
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
  // Told when the edit this page holds for a conversation changed by another page's: what it
  // is now, or null once it ended elsewhere (the words typed here since are in the draft).
  onEditMerged?(listener: (key: string, edit: KeptEdit | null) => void): void;
  // Told when a conversation's messages not sent changed by another page's: the list now.
  onUnsentMerged?(listener: (key: string, list: KeptMessage[]) => void): void;
  // Reads what the application keeps, with what this browser holds for it; until it is read
  // the browser's storage is all there is. Never fails: without the application, the same.
  load(): Promise<void>;
  // Told after each write to the application: why it was refused (a full disk), or null once
  // one succeeds. What was refused goes again with the next write.
  onSave?(listener: (error: string | null) => void): void;
}

// Where the application keeps the entries, by name; an empty value removes one.
// With `saveOver`, an entry named in `bases` is written only while the application still
// holds that value (or already holds the one written); the entries refused come back with
// what it holds.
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
  // What this page last read or wrote of each entry in the browser's storage: another tab of
  // this address writes there too, and what it wrote meanwhile is merged, not written over.
  const localSeen = new Map<string, string>();
  const get = (k: string): string | null => {
    if (memory.has(k)) return memory.get(k) || null;
    const v = kept ? (kept.get(k) ?? null) : local(k);
    if (!localSeen.has(k)) localSeen.set(k, v ?? "");
    return v;
  };
  // Names written in this address's browser storage and not confirmed by the application,
  // each with the application's value it replaced: when the application still holds that
  // value at the next load, nothing changed it elsewhere meanwhile and this write is the
  // newer. The tabs of the address share the list: each adds and takes off its own names,
  // over what the others noted. While the application answers, a name is noted without its
  // value (null, not known): a long draft is not written a second time at every store for a
  // write confirmed a moment later; the value is noted once a write is not answered.
  const readMarks = (): Map<string, string | null> =>
    new Map(((v) => (v && typeof v === "object" && !Array.isArray(v) ? Object.entries(v).filter((e): e is [string, string | null] => typeof e[1] === "string" || e[1] === null) : []))(parsed(local(kUnsavedKey))));
  const unsaved = readMarks();
  // This page's changes to the shared list since it was last written: a name noted with its
  // base (`force` replaces another tab's), or taken off once the application holds the value
  // this browser's storage holds for it.
  const marks = new Map<string, { base: string | null; force: boolean } | { confirmed: string }>();
  const mark = (k: string, base: string | null, force = false) => {
    if (force || !unsaved.has(k)) unsaved.set(k, base);
    marks.set(k, { base: unsaved.get(k) ?? null, force });
  };
  const unmark = (k: string, confirmed: string) => {
    unsaved.delete(k);
    based.delete(k);
    marks.set(k, { confirmed });
  };
  // The names noted here with the value they replaced, until confirmed.
  const based = new Set<string>();
  let answering = true;
  // Whether the shared list (as written, `raw`) names k: looked up in its text, not read whole.
  const marked = (raw: string, k: string) => raw.includes(`${JSON.stringify(k)}:`);
  const noteUnsaved = () => {
    if (marks.size === 0) return;
    const raw = local(kUnsavedKey) ?? "";
    const due = [...marks].filter(([k, m]) => ("confirmed" in m ? marked(raw, k) : m.force || !marked(raw, k)));
    marks.clear();
    if (due.length === 0) return;
    const shared = readMarks();
    for (const [k, m] of due) {
      if ("confirmed" in m) {
        if ((local(k) ?? "") === m.confirmed) shared.delete(k);
      } else if (m.force || !shared.has(k)) shared.set(k, m.base);
    }
    setLocal(kUnsavedKey, shared.size ? JSON.stringify(Object.fromEntries(shared)) : "");
  };
  // Changes for the application, sent one batch at a time; a batch refused goes again with
  // the next one (under newer values of the same names).
  const outgoing = new Map<string, string>();
  let inFlight: Map<string, string> | null = null;
  let saved: ((error: string | null) => void) | null = null;
  let merged: ((key: string, text: string) => void) | null = null;
  let editMerged: ((key: string, edit: KeptEdit | null) => void) | null = null;
  let unsentMerged: ((key: string, list: KeptMessage[]) => void) | null = null;
  // What the application held of each entry when this page last heard from it: an entry is
  // written over only that, so what another page stored meanwhile is not lost.
  const seen = new Map<string, string>();
  let waiters: (() => void)[] = [];
  const wake = () => {
    const due = waiters;
    waiters = [];
    for (const w of due) w();
  };
  const edits = new Map<string, KeptEdit | null>();
  const readEdit = (key: string): KeptEdit | null => {
    if (edits.has(key)) return edits.get(key) ?? null;
    const v = parsed(get(kEditPrefix + key));
    if (!isEdit(v)) return null;
    const at = typeof v.at === "number" ? v.at : undefined;
    for (const p of v.parts) if (at !== undefined && referencedPart(p) >= 0) fromMessage.set(p, referencedPart(p));
    return { editing: v.editing, text: v.text, parts: v.parts, ...(at !== undefined ? { at } : {}) };
  };
  const readUnsent = (key: string): KeptMessage[] => {
    const v = parsed(get(kUnsentPrefix + key) ?? "[]");
    return Array.isArray(v)
      ? v.filter(isKept).map((m) => (typeof m.error === "string" && m.error ? { text: m.text, parts: m.parts, error: m.error } : { text: m.text, parts: m.parts }))
      : [];
  };
  // This page's value of an entry (`mine`, changed from `base`) met another page's (`there`):
  // the value both make, which this page holds and shows from now on. Words the edit of a
  // conversation leaves behind go to its draft.
  const resolve = (k: string, base: string, mine: string, there: string): string => {
    const kind = kPrefixes.find((p) => k.startsWith(p));
    if (!kind) return mine;
    const key = k.slice(kind.length);
    let value = mine;
    let words = "";
    let ended = false;
    if (kind === kDraftPrefix) value = mergeDraft(base, mine, there);
    else if (kind === kUnsentPrefix) value = mergeUnsent(base, mine, there);
    else ({ value, ended, words } = mergeEdit(base, mine, there));
    waiting.delete(k);
    memory.set(k, value);
    if (kind === kEditPrefix) edits.delete(key);
    if (words) {
      const d = kDraftPrefix + key;
      const text = get(d) ?? "";
      if (!text.includes(words)) {
        const joined = joinDraft(text, words);
        waiting.delete(d);
        memory.set(d, joined);
        store(d, joined);
        merged?.(key, joined);
      }
    }
    if (value !== mine) {
      if (kind === kDraftPrefix) merged?.(key, value);
      else if (kind === kUnsentPrefix) unsentMerged?.(key, readUnsent(key));
    }
    if (kind === kEditPrefix && (ended || value !== mine)) editMerged?.(key, ended ? null : readEdit(key));
    return value;
  };
  // Values another page stored, refused to this one's write: merged with what this page holds
  // now, shown, and written over what is stored.
  const takeTheirs = (refused: Record<string, string>, batch: Map<string, string>) => {
    for (const [k, stored] of Object.entries(refused ?? {})) {
      if (typeof stored !== "string") continue;
      const base = seen.get(k) ?? "";
      seen.set(k, stored);
      const mine = waiting.get(k)?.() ?? outgoing.get(k) ?? memory.get(k) ?? batch.get(k) ?? "";
      store(k, resolve(k, base, mine, stored));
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
    // Once the application's drafts were read, every entry goes over what was seen there.
    const bases = kept && host.saveOver ? Object.fromEntries([...batch.keys()].map((k) => [k, seen.get(k) ?? ""])) : null;
    const saving = bases && Object.keys(bases).length ? host.saveOver!(Object.fromEntries(batch), bases) : host.save(Object.fromEntries(batch)).then(() => ({}));
    saving.then(
      (refused: Record<string, string>) => {
        inFlight = null;
        answering = true;
        for (const [k, v] of batch) {
          if (refused && k in refused) continue;
          seen.set(k, v);
          if (!outgoing.has(k)) unmark(k, v);
        }
        takeTheirs(refused, batch);
        noteUnsaved();
        saved?.(null);
        send();
      },
      (err: unknown) => {
        inFlight = null;
        answering = false;
        for (const [k, v] of batch) {
          if (!outgoing.has(k)) outgoing.set(k, v);
          if (based.has(k) || !unsaved.has(k)) continue;
          based.add(k);
          mark(k, kept ? (seen.get(k) ?? "") : null, true);
        }
        noteUnsaved();
        saved?.(errorText(err));
        wake();
      },
    );
  };
  const store = (k: string, given: string) => {
    let v = given;
    // Another tab of this address wrote the entry since this page last did, and the
    // application has not confirmed it (it did not answer): both are kept.
    if (marked(local(kUnsavedKey) ?? "", k)) {
      const there = local(k) ?? "";
      const base = localSeen.get(k) ?? seen.get(k) ?? "";
      if (there !== v && there !== base) v = resolve(k, base, v, there);
    }
    setLocal(k, v);
    localSeen.set(k, v);
    if (!host) return;
    if (!answering && !based.has(k) && kept) {
      based.add(k);
      mark(k, seen.get(k) ?? "", true);
    } else mark(k, null);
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
    // What the other tabs of this address noted meanwhile is handed over too.
    for (const [k, b] of readMarks()) if (!unsaved.has(k)) unsaved.set(k, b);
    const names: string[] = [];
    try {
      for (let i = 0; storage?.key && i < (storage.length ?? 0); i++) {
        const k = storage.key(i);
        if (k && kPrefixes.some((p) => k.startsWith(p))) names.push(k);
      }
    } catch {
      // A storage that cannot be listed hands over what is marked unsaved only.
    }
    // Words an edit written here leaves behind, for its conversation's draft.
    const left = new Map<string, string>();
    for (const k of new Set([...names, ...unsaved.keys()])) {
      const v = local(k) ?? "";
      const there = merged.get(k) ?? "";
      let now: string | null = null;
      if (unsaved.has(k)) {
        // Written here and not confirmed: the newer one, a removal too, unless the application's
        // value changed elsewhere meanwhile; then both changes are made to what it was.
        const base = unsaved.get(k);
        if (base === null || base === undefined) now = v === "" ? there : takeOlder(k, v, there);
        else if (k.startsWith(kEditPrefix)) {
          const r = mergeEdit(base, v, there);
          now = r.value;
          if (r.words) left.set(kDraftPrefix + k.slice(kEditPrefix.length), r.words);
        } else now = k.startsWith(kUnsentPrefix) ? mergeUnsent(base, v, there) : mergeDraft(base, there, v);
      } else if (!taken && v) {
        // Kept here before the application kept drafts: taken in with the application's.
        now = takeOlder(k, v, there);
      }
      // A write of this page still on its way is newer than both.
      if (outgoing.has(k) || inFlight?.has(k)) continue;
      if (now === null || now === there) {
        unmark(k, there);
        // Confirmed here before and gone from the application's entries: it removed the entry
        // (sent at another address, or its conversation deleted), and this copy goes too.
        if ((now === null && v && !there) || (now !== null && v !== there)) setLocal(k, there);
        continue;
      }
      if (now === "") merged.delete(k);
      else merged.set(k, now);
      if (now !== v) setLocal(k, now);
      mark(k, there, true);
      outgoing.set(k, now);
    }
    for (const [k, words] of left) {
      const text = merged.get(k) ?? "";
      if (text.includes(words)) continue;
      const joined = joinDraft(text, words);
      merged.set(k, joined);
      setLocal(k, joined);
      if (!unsaved.has(k)) mark(k, seen.get(k) ?? "", true);
      outgoing.set(k, joined);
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
  const api: DraftStore = {
    text: (key) => get(kDraftPrefix + key) ?? "",
    setText(key, text) {
      memory.set(kDraftPrefix + key, text);
      later(kDraftPrefix + key, () => text);
    },
    unsent: readUnsent,
    // Stored with the next flush as typed words are: a message on its way is sent and taken
    // off the list in a moment, and its files are not written for that moment.
    setUnsent(key, list) {
      const k = kUnsentPrefix + key;
      const value = list.length ? JSON.stringify(list.map((m) => (m.error ? { text: m.text, parts: m.parts, error: m.error } : { text: m.text, parts: m.parts }))) : "";
      memory.set(k, value);
      later(k, () => value);
    },
    edit: readEdit,
    setEdit(key, edit) {
      const kept = edit && { editing: edit.editing, text: edit.text, parts: [...edit.parts], ...(edit.at !== undefined ? { at: edit.at } : {}) };
      edits.set(key, kept);
      const stored = () => {
        if (!kept) return "";
        const refs = (p: MessagePart) => (fromMessage.has(p) ? reference(p, fromMessage.get(p)!) : p);
        return JSON.stringify({ ...kept, parts: kept.at !== undefined ? kept.parts.map(refs) : kept.parts });
      };
      memory.delete(kEditPrefix + key);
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
    onEditMerged(listener) {
      editMerged = listener;
    },
    onUnsentMerged(listener) {
      unsentMerged = listener;
    },
    load() {
      loading ??= load();
      return loading;
    },
    onSave(listener) {
      saved = listener;
    },
  };
  return api;
}

// Puts a message back before what was typed since, on a line of its own.
export function joinDraft(returned: string, typed: string): string {
  if (!typed) return returned;
  if (!returned) return typed;
  return `${returned}\n${typed}`;
}
