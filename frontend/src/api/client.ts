// The typed client: every method's arguments and result and every event's payload come
// from generated.ts, which the build generates from the API schema.
import type { KelvantoBridge } from "./bridge";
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

// Text of a rejected call, whether the bridge rejected with an Error or a plain value.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
