// Frames over the headless host's WebSocket, reconnecting with a growing back-off.
import { createBridge, type KelvantoBridge, type Link, type Transport } from "./bridge";

// The part of the browser's WebSocket the transport uses (tests pass a fake).
export interface SocketLike {
  send(data: string): void;
  close(): void;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
}

export interface WsOptions {
  // Opens a socket to the URL.
  open: (url: string) => SocketLike;
  // Schedules a reconnection attempt; defaults to setTimeout.
  schedule?: (fn: () => void, ms: number) => unknown;
  cancel?: (handle: unknown) => void;
  // Asks the page's own address whether the application answers there and takes this page's
  // token: "refused" when it answers but refuses the token (a later start, with a new one),
  // "down" when nothing answers, "up" otherwise.
  probe?: () => Promise<HostAnswer>;
}

export type HostAnswer = "refused" | "down" | "up";

const kFirstDelayMs = 250;
const kMaxDelayMs = 10000;

export function createWsTransport(url: string, options: WsOptions): Transport {
  const schedule = options.schedule ?? ((fn, ms) => setTimeout(fn, ms));
  const cancel = options.cancel ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  let link: Link | null = null;
  let socket: SocketLike | null = null;
  let delayMs = kFirstDelayMs;
  let retry: unknown = null;
  // What the last probe found: a later start of the application refuses this page's token,
  // and a reload of this address cannot help, so failures say where to go instead.
  let restarted = false;

  function connect(): void {
    if (!link) return;
    const l = link;
    if (retry !== null) {
      cancel(retry);
      retry = null;
    }
    const s = options.open(url);
    socket = s;
    let was_open = false;
    s.onopen = () => {
      if (socket !== s) return;
      was_open = true;
      restarted = false;
      delayMs = kFirstDelayMs;
      l.opened();
    };
    s.onmessage = (ev) => {
      if (socket === s && typeof ev.data === "string") l.frame(ev.data);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (socket !== s) return;
      socket = null;
      // A connection that never opened: the application is gone, or a later start of it
      // refuses this page's token. Ask before the waiting calls fail, so that they say which.
      if (!was_open && options.probe) {
        options.probe()
          .catch((): HostAnswer => "down")
          .then((answer) => {
            restarted = answer === "refused";
            // A newer connection (a call woke one meanwhile) reports for itself.
            if (socket === null) dropped(l);
          });
        return;
      }
      dropped(l);
    };
  }

  function dropped(l: Link): void {
    l.closed(restarted);
    if (retry !== null) cancel(retry);
    retry = schedule(() => {
      retry = null;
      if (socket === null) connect();
    }, delayMs);
    delayMs = Math.min(delayMs * 2, kMaxDelayMs);
  }

  return {
    connect(l: Link) {
      link = l;
      connect();
    },
    send(text: string) {
      socket?.send(text);
    },
    wake() {
      if (socket === null) connect();
    },
  };
}

export function createWsBridge(url: string, options: WsOptions): KelvantoBridge {
  return createBridge(createWsTransport(url, options));
}

// The host's bridge address for a page served at `loc` (the token travels in the page URL).
export function bridgeURL(loc: { protocol: string; host: string; search: string }): string {
  const token = new URLSearchParams(loc.search).get("token") ?? "";
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/bridge?token=${encodeURIComponent(token)}`;
}
