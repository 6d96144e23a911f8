// The page's only way to reach the application: `window.kelvanto`. The desktop window
// injects its own implementation before the page's scripts run; in a browser the
// WebSocket bridge (bridge-ws.ts) provides it.

// Receives the payload and the event name; handlers registered for "*" receive every event.
export type EventHandler = (payload: unknown, event: string) => void;

export interface KelvantoBridge {
  // Calls a bound method; resolves to its JSON result, rejects with an Error whose
  // message is the method's error text.
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // Subscribes to an event ("*" for all events); returns a function that unsubscribes.
  on(event: string, handler: EventHandler): () => void;
}

declare global {
  interface Window {
    kelvanto?: KelvantoBridge;
  }
}

// Text of a rejected call, whether the bridge rejected with an Error or a plain value.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
