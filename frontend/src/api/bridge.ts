// The page's one bridge to the application, whatever carries its frames. Frames are JSON
// text: calls {"id","method","args"}, replies {"id","result"} or {"id","error"}, events
// {"event","payload"}; replies may arrive in any order. The desktop window carries them
// through WebKit's message handler (transport-native.ts), the headless host through its
// WebSocket (transport-ws.ts).

// Receives the payload and the event name; handlers registered for "*" receive every event.
export type EventHandler = (payload: unknown, event: string) => void;

export interface KelvantoBridge {
  // Calls a bound method; resolves to its JSON result (null for none), rejects with an
  // Error whose message is the method's error text.
  call(method: string, ...args: unknown[]): Promise<unknown>;
  // Subscribes to an event ("*" for all events); returns a function that unsubscribes.
  on(event: string, handler: EventHandler): () => void;
}

// What a transport tells the bridge.
export interface Link {
  // A frame from the application.
  frame(text: string): void;
  // Frames can be sent now.
  opened(): void;
  // The connection dropped: the calls waiting for replies fail. `restarted`: the application
  // answers at this address again, but under a new start whose token this page lacks.
  closed(restarted?: boolean): void;
}

export interface Transport {
  // Starts carrying frames; called once.
  connect(link: Link): void;
  // Sends a call frame; only called between opened() and closed(). May throw.
  send(text: string): void;
  // A call is waiting for the connection: connect now rather than after a back-off.
  wake?(): void;
}

export const kClosedText = "bridge connection closed";
// The application was started again: its new start has a new token, so this page cannot reach it.
export const kRestartedText = "application restarted with a new address";
// What the application answers a call that comes while it stops, before the connection closes.
export const kStoppingText = "application is shutting down";

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(String(err));
}

export function createBridge(transport: Transport): KelvantoBridge {
  const handlers = new Map<string, Set<EventHandler>>();
  const pending = new Map<number, Pending>();
  let outbox: Array<{ id: number; text: string }> = [];
  let open = false;
  let nextId = 1;

  function dispatch(event: string, payload: unknown): void {
    for (const key of [event, "*"]) {
      // A copy: a handler may subscribe or unsubscribe while the event is delivered.
      for (const h of [...(handlers.get(key) ?? [])]) {
        try {
          h(payload, event);
        } catch (err) {
          console.error("event handler failed", event, err);
        }
      }
    }
  }

  function frame(text: string): void {
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      console.error("bridge: frame is not JSON");
      return;
    }
    if (msg === null || typeof msg !== "object" || Array.isArray(msg)) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === "string") {
      dispatch(m.event, m.payload);
      return;
    }
    const id = typeof m.id === "number" ? m.id : NaN;
    const p = pending.get(id);
    if (!p) {
      if ("error" in m) console.error("bridge:", m.error);
      return;
    }
    pending.delete(id);
    if ("error" in m) p.reject(new Error(String(m.error)));
    else p.resolve(m.result === undefined ? null : m.result);
  }

  function send(id: number, text: string): void {
    try {
      transport.send(text);
    } catch (err) {
      const p = pending.get(id);
      pending.delete(id);
      p?.reject(asError(err));
    }
  }

  transport.connect({
    frame,
    opened() {
      open = true;
      const queued = outbox;
      outbox = [];
      for (const q of queued) send(q.id, q.text);
    },
    closed(restarted?: boolean) {
      open = false;
      const failed = [...pending.values()];
      pending.clear();
      outbox = [];
      for (const p of failed) p.reject(new Error(restarted ? kRestartedText : kClosedText));
    },
  });

  return Object.freeze({
    call(method: string, ...args: unknown[]): Promise<unknown> {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        let text: string;
        try {
          text = JSON.stringify({ id, method: String(method), args });
        } catch (err) {
          reject(asError(err));
          return;
        }
        pending.set(id, { resolve, reject });
        if (open) {
          send(id, text);
        } else {
          outbox.push({ id, text });
          transport.wake?.();
        }
      });
    },
    on(event: string, handler: EventHandler): () => void {
      if (typeof handler !== "function") return () => {};
      const key = String(event);
      let set = handlers.get(key);
      if (!set) {
        set = new Set();
        handlers.set(key, set);
      }
      set.add(handler);
      return () => {
        handlers.get(key)?.delete(handler);
      };
    },
  });
}
