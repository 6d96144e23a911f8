// window.kelvanto over the headless host's WebSocket, for when the page runs in a browser.
// Frames are JSON text: calls {"id","method","args"}, replies {"id","result"} or
// {"id","error"}, events {"event","payload"}. Replies may arrive in any order.
import type { EventHandler, KelvantoBridge } from "./bridge-types";

// The part of the browser's WebSocket the bridge uses (tests pass a fake).
export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
}

export interface WsBridgeOptions {
  // Opens a socket to the URL.
  open: (url: string) => SocketLike;
  // Schedules a reconnection attempt; defaults to setTimeout.
  schedule?: (fn: () => void, ms: number) => unknown;
  cancel?: (handle: unknown) => void;
}

export const kClosedText = "bridge connection closed";
const kMaxDelayMs = 10000;

type Pending = { resolve: (v: unknown) => void; reject: (e: Error) => void };

export function createWsBridge(url: string, options: WsBridgeOptions): KelvantoBridge {
  const schedule = options.schedule ?? ((fn, ms) => setTimeout(fn, ms));
  const cancel = options.cancel ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  const handlers = new Map<string, Set<EventHandler>>();
  const pending = new Map<number, Pending>();
  let outbox: string[] = [];
  let socket: SocketLike | null = null;
  let open = false;
  let nextId = 1;
  let delayMs = 250;
  let retry: unknown = null;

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

  function onFrame(data: unknown): void {
    if (typeof data !== "string") return;
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(data);
    } catch {
      console.error("bridge: frame is not JSON");
      return;
    }
    if (msg === null || typeof msg !== "object") return;
    if (typeof msg.event === "string") {
      dispatch(msg.event, msg.payload);
      return;
    }
    const id = typeof msg.id === "number" ? msg.id : NaN;
    const p = pending.get(id);
    if (!p) {
      if ("error" in msg) console.error("bridge:", msg.error);
      return;
    }
    pending.delete(id);
    if ("error" in msg) p.reject(new Error(String(msg.error)));
    else p.resolve(msg.result === undefined ? null : msg.result);
  }

  function failAll(): void {
    const failed = [...pending.values()];
    pending.clear();
    outbox = [];
    for (const p of failed) p.reject(new Error(kClosedText));
  }

  function connect(): void {
    if (retry !== null) {
      cancel(retry);
      retry = null;
    }
    const s = options.open(url);
    socket = s;
    s.onopen = () => {
      if (socket !== s) return;
      open = true;
      delayMs = 250;
      const frames = outbox;
      outbox = [];
      for (const f of frames) s.send(f);
    };
    s.onmessage = (ev) => {
      if (socket === s) onFrame(ev.data);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (socket !== s) return;
      socket = null;
      open = false;
      failAll();
      retry = schedule(() => {
        retry = null;
        if (socket === null) connect();
      }, delayMs);
      delayMs = Math.min(delayMs * 2, kMaxDelayMs);
    };
  }

  connect();

  return {
    call(method: string, ...args: unknown[]): Promise<unknown> {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        let frame: string;
        try {
          frame = JSON.stringify({ id, method, args });
        } catch (err) {
          reject(err instanceof Error ? err : new Error(String(err)));
          return;
        }
        pending.set(id, { resolve, reject });
        if (open && socket) socket.send(frame);
        else {
          outbox.push(frame);
          // Waiting for a retry: try now rather than at the end of the back-off.
          if (socket === null) connect();
        }
      });
    },
    on(event: string, handler: EventHandler): () => void {
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      set.add(handler);
      return () => {
        handlers.get(event)?.delete(handler);
      };
    },
  };
}

// The host's bridge address for a page served at `loc` (the token travels in the page URL).
export function bridgeURL(loc: { protocol: string; host: string; search: string }): string {
  const token = new URLSearchParams(loc.search).get("token") ?? "";
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/bridge?token=${encodeURIComponent(token)}`;
}

// Defines window.kelvanto over the WebSocket unless a native bridge is already there.
export function installWsBridge(win: Window = window): void {
  if (win.kelvanto) return;
  win.kelvanto = createWsBridge(bridgeURL(win.location), {
    open: (u) => new WebSocket(u),
  });
}
