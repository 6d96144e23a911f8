// The message list of an open session: older pages put in front, and the newest page read
// again after a turn ends to take the stored form of what was streamed. Messages that did
// not change keep their object, so their rendering is not repeated.
import type { ChatMessageRecord, MessagePart } from "../../api/generated";

// The page's messages put in front of the list, without those the list already holds.
export function prependPage(list: readonly ChatMessageRecord[], page: readonly ChatMessageRecord[]): ChatMessageRecord[] {
  const have = new Set(list.map((m) => m.id));
  return [...page.filter((m) => !have.has(m.id)), ...list];
}

function sameRecord(a: ChatMessageRecord, b: ChatMessageRecord): boolean {
  return (
    a.id === b.id &&
    a.role === b.role &&
    a.content === b.content &&
    a.timestamp === b.timestamp &&
    (a.reasoningContent ?? "") === (b.reasoningContent ?? "") &&
    (a.steps?.length ?? 0) === (b.steps?.length ?? 0) &&
    (a.model ?? "") === (b.model ?? "")
  );
}

// The list with its newest part replaced by `recent` (the newest stored messages): from the
// first message of `recent` the list holds, everything after is what was stored. When the
// list holds none of them, the ones it lacks are added at the end.
export function reconcileTail(list: readonly ChatMessageRecord[], recent: readonly ChatMessageRecord[]): ChatMessageRecord[] {
  if (recent.length === 0) return [...list];
  let at = -1;
  for (let i = list.length - 1; i >= 0; i--) {
    if (list[i].id === recent[0].id) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    const have = new Set(list.map((m) => m.id));
    return [...list, ...recent.filter((m) => !have.has(m.id))];
  }
  const old = list.slice(at);
  const kept = recent.map((m, i) => (old[i] && sameRecord(old[i], m) ? old[i] : m));
  return [...list.slice(0, at), ...kept];
}

// The user message a resend starts from: the message itself when it is the user's, else
// the nearest user message before it; -1 when there is none.
export function resendIndex(list: readonly ChatMessageRecord[], index: number): number {
  for (let i = Math.min(index, list.length - 1); i >= 0; i--) if (list[i].role === "user") return i;
  return -1;
}

// The text to send again: a message whose parts carried everything was stored with their
// plain form ("[图片]", "[附件:name]") as its text, which is not sent twice.
export function resendText(m: ChatMessageRecord): string {
  if (m.parts?.length && /^(\s*(\[图片\]|\[附件:[^\]]*\]))+\s*$/.test(m.content)) return "";
  return m.content;
}

// A part its page left out, too large to travel with it (its "meta" says how large): the
// stored message still holds it whole.
export function leftOut(p: MessagePart): boolean {
  const meta = p.meta as { leftOut?: unknown } | null | undefined;
  return typeof meta === "object" && meta !== null && typeof meta.leftOut === "number";
}

// The message's parts that `keep` takes, whole: each one its page left out is read with
// `fetch` (by its place among the message's parts), one after the other.
export async function wholeParts(
  m: ChatMessageRecord,
  fetch: (index: number) => Promise<MessagePart>,
  keep: (p: MessagePart) => boolean = () => true,
): Promise<MessagePart[]> {
  const out: MessagePart[] = [];
  const parts = m.parts ?? [];
  for (let i = 0; i < parts.length; i++) {
    if (!keep(parts[i])) continue;
    out.push(leftOut(parts[i]) ? await fetch(i) : parts[i]);
  }
  return out;
}

// What shows a picture part in the page: a data URL of an image type; null for anything else
// (a left-out part, a file, an address elsewhere).
export function pictureURL(p: MessagePart): string | null {
  const type = (p.mediaType ?? "").toLowerCase();
  if (p.type === "image_base64" && p.base64 && /^image\/[a-z0-9.+-]+$/.test(type)) return `data:${type};base64,${p.base64}`;
  if (p.type === "image_url" && /^data:image\/[a-z0-9.+-]+;base64,/i.test(p.url ?? "")) return p.url ?? null;
  return null;
}
