// Messages from a previewed page. The preview server's pages ask the application to open
// outside links in the system browser with a window message; any page can post messages to
// this one, so only a message from the preview frame shown now, from the preview server's
// origin, in the expected form, with a web address, is taken.
export const kPreviewOpenURLType = "morvane-preview-open-url";

// The origin a preview URL's frame posts from: "http://127.0.0.1:PORT" for an address on
// the loopback preview server, "" (nothing accepted) for anything else.
export function previewOrigin(previewURL: string): string {
  let u: URL;
  try {
    u = new URL(previewURL);
  } catch {
    return "";
  }
  if (u.protocol !== "http:" || u.hostname !== "127.0.0.1" || !u.port) return "";
  return u.origin;
}

function isPlainObject(v: unknown): v is Record<string, unknown> {
  if (v === null || typeof v !== "object" || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

export interface MessageLike {
  origin: string;
  source: unknown;
  data: unknown;
}

// The address to open for `ev`, or null when the message is to be ignored. `origin` is the
// shown preview's origin (previewOrigin), `frame` that preview iframe's window.
export function acceptPreviewOpenURL(ev: MessageLike, origin: string, frame: unknown): string | null {
  if (!origin || ev.origin !== origin) return null;
  if (frame === null || frame === undefined || ev.source !== frame) return null;
  const data = ev.data;
  if (!isPlainObject(data) || data.type !== kPreviewOpenURLType || typeof data.url !== "string") return null;
  let u: URL;
  try {
    u = new URL(data.url);
  } catch {
    return null;
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname) return null;
  return u.href;
}
