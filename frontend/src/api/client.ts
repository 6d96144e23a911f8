// The typed client: every method's arguments and result and every event's payload come
// from generated.ts, which the build generates from the API schema.
import { t } from "../i18n";
import { type KelvantoBridge, kClosedText, kRestartedText, kStoppingText } from "./bridge";
import type { Events, Methods } from "./generated";
import { installBridge } from "./install";

export type MethodName = keyof Methods;
export type Args<M extends MethodName> = Methods[M]["args"];
export type Result<M extends MethodName> = Methods[M]["result"];
export type EventName = keyof Events;

let bridge: KelvantoBridge | null = null;

// Uses this bridge from now on (tests); the page's own is installed on first use.
export function useBridge(b: KelvantoBridge | null): void {
  bridge = b;
}

function current(): KelvantoBridge {
  bridge ??= installBridge();
  return bridge;
}

export function call<M extends MethodName>(method: M, ...args: Args<M>): Promise<Result<M>> {
  return current().call(method, ...args) as Promise<Result<M>>;
}

export function on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
  return current().on(event, (payload) => handler(payload as Events[E]));
}

// Text of a rejected call, whether the bridge rejected with an Error or a plain value, as the
// host or the bridge wrote it.
export function rawErrorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

// The same for a person: a session deleted elsewhere and a host that went away are named in
// the page's language rather than shown in the host's and the bridge's words.
export function errorText(err: unknown): string {
  const raw = rawErrorText(err);
  if (raw === kRestartedText) return t("error.hostRestarted");
  if (raw === kClosedText || raw === kStoppingText) return t("error.hostDown");
  if (/^session not found: \S+$/.test(raw)) return t("error.sessionGone");
  return raw;
}
