import { describe, expect, it, vi } from "vitest";
import { createBridge, kClosedText, kRestartedText } from "./bridge";
import { createNativeTransport, nativeEndpoints } from "./transport-native";
import { bridgeURL, createWsBridge, type HostAnswer, type SocketLike } from "./transport-ws";

class FakeSocket implements SocketLike {
  sent: string[] = [];
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  onerror: SocketLike["onerror"] = null;
  send(data: string) {
    this.sent.push(data);
  }
  close() {}
  opened() {
    this.onopen?.({} as Event);
  }
  receive(frame: unknown) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) } as MessageEvent);
  }
  closed() {
    this.onclose?.({} as CloseEvent);
  }
  frames() {
    return this.sent.map((s) => JSON.parse(s));
  }
}

function setup(probe?: () => Promise<HostAnswer>) {
  const sockets: FakeSocket[] = [];
  const timers: Array<() => void> = [];
  const bridge = createWsBridge("ws://h/bridge?token=t", {
    open: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    schedule: (fn) => timers.push(fn),
    cancel: () => {},
    probe,
  });
  return { bridge, sockets, timers };
}

describe("bridge over the host's WebSocket", () => {
  it("queues calls until open and matches replies by id in any order", async () => {
    const { bridge, sockets } = setup();
    const a = bridge.call("GetConfig");
    const b = bridge.call("GetLogs", "2024-01-02", 500, "INFO");
    const s = sockets[0];
    expect(s.sent).toEqual([]);
    s.opened();
    const [fa, fb] = s.frames();
    expect(fa).toEqual({ id: fa.id, method: "GetConfig", args: [] });
    expect(fb).toEqual({ id: fb.id, method: "GetLogs", args: ["2024-01-02", 500, "INFO"] });
    expect(fa.id).not.toBe(fb.id);

    s.receive({ id: fb.id, error: "bad date" });
    s.receive({ id: fa.id, result: { providers: {} } });
    await expect(a).resolves.toEqual({ providers: {} });
    await expect(b).rejects.toThrow("bad date");

    // A method with no result resolves to null; an unknown id or a non-JSON frame is ignored.
    const c = bridge.call("ClearLogs");
    s.receive("not json");
    s.receive({ id: 9999, result: 1 });
    s.receive({ id: s.frames()[2].id });
    await expect(c).resolves.toBeNull();
  });

  it("delivers events to named and wildcard handlers, and unsubscribes", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const { bridge, sockets } = setup();
    const seen: string[] = [];
    const off = bridge.on("chat:delta", (p) => seen.push(`named ${JSON.stringify(p)}`));
    bridge.on("*", (p, name) => seen.push(`any ${name} ${JSON.stringify(p)}`));
    bridge.on("chat:delta", () => {
      throw new Error("a failing handler does not stop the others");
    });
    const s = sockets[0];
    s.opened();
    s.receive({ event: "chat:delta", payload: { text: "hi" } });
    off();
    s.receive({ event: "chat:delta", payload: 2 });
    s.receive({ event: "other" });
    expect(seen).toEqual([
      'named {"text":"hi"}',
      'any chat:delta {"text":"hi"}',
      "any chat:delta 2",
      "any other undefined",
    ]);
    expect(logged).toHaveBeenCalledTimes(2); // the throwing handler ran for both deltas
    logged.mockRestore();
  });

  it("rejects outstanding calls when the connection drops, then reconnects", async () => {
    const { bridge, sockets, timers } = setup();
    sockets[0].opened();
    const sent = bridge.call("Slow");
    sockets[0].closed();
    await expect(sent).rejects.toThrow(kClosedText);
    expect(timers).toHaveLength(1);

    // A call during the back-off connects at once instead of waiting for the timer.
    const next = bridge.call("GetConfig");
    expect(sockets).toHaveLength(2);
    sockets[1].opened();
    const frame = sockets[1].frames()[0];
    expect(frame.method).toBe("GetConfig");
    sockets[1].receive({ id: frame.id, result: true });
    await expect(next).resolves.toBe(true);
    // The stale timer finds a live socket and does not open another.
    timers[0]();
    expect(sockets).toHaveLength(2);
  });

  it("after a restart under a new token, says so instead of only that the connection closed", async () => {
    // What the page's own address answers: "down" while the application is stopped, then
    // "refused" once a later start (with a new token) holds the port, then "up" again.
    let answer: HostAnswer = "down";
    const probes: HostAnswer[] = [];
    const { bridge, sockets } = setup(async () => {
      probes.push(answer);
      return answer;
    });
    sockets[0].opened();
    const during = bridge.call("Slow");
    sockets[0].closed();
    // A connection that had opened does not probe: it only dropped.
    await expect(during).rejects.toThrow(kClosedText);
    expect(probes).toEqual([]);

    // Stopped: the reconnection fails, the probe finds nothing listening.
    const stopped = bridge.call("Send");
    sockets[1].closed();
    await expect(stopped).rejects.toThrow(kClosedText);
    expect(probes).toEqual(["down"]);

    // Started again: the handshake is refused, and the page's address refuses its token.
    answer = "refused";
    const refused = bridge.call("Send");
    sockets[2].closed();
    await expect(refused).rejects.toThrow(kRestartedText);
    expect(probes).toEqual(["down", "refused"]);

    // A connection that opens again (the same start after all) clears it.
    const later = bridge.call("GetConfig");
    sockets[3].opened();
    const frame = sockets[3].frames()[0];
    sockets[3].closed();
    await expect(later).rejects.toThrow(kClosedText);
    expect(frame.method).toBe("GetConfig");
  });

  it("ignores a closed socket's late frames and events", async () => {
    const { bridge, sockets } = setup();
    const events: unknown[] = [];
    bridge.on("*", (p) => events.push(p));
    sockets[0].opened();
    const x = bridge.call("X");
    sockets[0].closed();
    await expect(x).rejects.toThrow(kClosedText);
    const y = bridge.call("Y");
    const old = sockets[0];
    old.receive({ id: old.frames()[0].id + 1, result: "late" });
    old.receive({ event: "e", payload: "late" });
    old.opened();
    expect(old.sent).toHaveLength(1);
    sockets[1].opened();
    const frame = sockets[1].frames()[0];
    sockets[1].receive({ id: frame.id, result: "fresh" });
    await expect(y).resolves.toBe("fresh");
    expect(events).toEqual([]);
  });
});

describe("bridgeURL", () => {
  it.each([
    [{ protocol: "http:", host: "127.0.0.1:8123", search: "?token=abc" }, "ws://127.0.0.1:8123/bridge?token=abc"],
    [{ protocol: "https:", host: "h:1", search: "?x=1&token=a%2Bb" }, "wss://h:1/bridge?token=a%2Bb"],
    [{ protocol: "http:", host: "localhost:9", search: "" }, "ws://localhost:9/bridge?token="],
  ])("%o -> %s", (loc, want) => {
    expect(bridgeURL(loc)).toBe(want);
  });
});

// The desktop window's side as it behaves: a script message handler that receives call
// texts, and the injected receiver that hands back reply and event texts.
function nativeWindow() {
  const posted: string[] = [];
  let sink: ((text: string) => void) | null = null;
  const win = {
    webkit: { messageHandlers: { kelvanto: { postMessage: (t: string) => posted.push(t) } } },
    __kelvantoNative: {
      attach(fn: (text: string) => void) {
        if (sink) return false;
        sink = fn;
        return true;
      },
    },
  } as unknown as Window;
  return { win, posted, deliver: (frame: unknown) => sink?.(JSON.stringify(frame)) };
}

describe("bridge through the desktop window", () => {
  it("posts call texts and settles calls from the reply frames the window delivers", async () => {
    const { win, posted, deliver } = nativeWindow();
    const ends = nativeEndpoints(win);
    expect(ends).not.toBeNull();
    const bridge = createBridge(createNativeTransport(ends!.port, ends!.receiver));
    const a = bridge.call("GetLogs", "2024-01-02", 500, "INFO");
    const b = bridge.call("ClearLogs");
    const frames = posted.map((t) => JSON.parse(t));
    expect(frames).toEqual([
      { id: frames[0].id, method: "GetLogs", args: ["2024-01-02", 500, "INFO"] },
      { id: frames[1].id, method: "ClearLogs", args: [] },
    ]);
    const tricky = { text: "quote\" </script> \u2028 ${x} `tick` ');alert(1);//" };
    deliver({ id: frames[1].id, error: "unknown method: ClearLogs" });
    deliver({ id: frames[0].id, result: tricky });
    deliver({ id: frames[0].id, result: "late duplicate" });
    await expect(a).resolves.toEqual(tricky);
    await expect(b).rejects.toThrow("unknown method: ClearLogs");

    const seen: unknown[] = [];
    bridge.on("chat:delta", (p) => seen.push(p));
    deliver({ event: "chat:delta", payload: { content: "hi" } });
    expect(seen).toEqual([{ content: "hi" }]);
  });

  it("refuses a second module on the same receiver and fails a call the port refuses", async () => {
    const { win } = nativeWindow();
    const ends = nativeEndpoints(win)!;
    createBridge(createNativeTransport(ends.port, ends.receiver));
    expect(() => createBridge(createNativeTransport(ends.port, ends.receiver))).toThrow();

    const broken = createBridge(
      createNativeTransport({ postMessage: () => { throw new Error("port gone"); } }, { attach: () => true }),
    );
    await expect(broken.call("GetConfig")).rejects.toThrow("port gone");
  });

  it("is not chosen outside the window", () => {
    expect(nativeEndpoints({} as Window)).toBeNull();
    expect(nativeEndpoints({ webkit: { messageHandlers: {} } } as unknown as Window)).toBeNull();
  });
});
