// Chooses the page's transport and publishes the bridge as window.kelvanto (for scripts
// outside the bundle, such as the window's test probe).
import { createBridge, type KelvantoBridge } from "./bridge";
import { createNativeTransport, nativeEndpoints } from "./transport-native";
import { bridgeURL, createWsTransport, type HostAnswer } from "./transport-ws";

declare global {
  interface Window {
    kelvanto?: KelvantoBridge;
  }
}

// The page's own address with its token: 401 once a later start of the application holds the
// port (each start has a new token), a network failure while nothing listens there.
function probeHost(win: Window): Promise<HostAnswer> {
  return win.fetch(win.location.href, { method: "HEAD", cache: "no-store" }).then(
    (r): HostAnswer => (r.status === 401 ? "refused" : "up"),
    (): HostAnswer => "down",
  );
}

export function installBridge(win: Window = window): KelvantoBridge {
  if (win.kelvanto) return win.kelvanto;
  const native = nativeEndpoints(win);
  const transport = native
    ? createNativeTransport(native.port, native.receiver)
    : createWsTransport(bridgeURL(win.location), { open: (u) => new WebSocket(u), probe: () => probeHost(win) });
  const bridge = createBridge(transport);
  Object.defineProperty(win, "kelvanto", { value: bridge, enumerable: true });
  return bridge;
}
