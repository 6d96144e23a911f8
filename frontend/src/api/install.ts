// Chooses the page's transport and publishes the bridge as window.kelvanto (for scripts
// outside the bundle, such as the window's test probe).
import { createBridge, type KelvantoBridge } from "./bridge";
import { createNativeTransport, nativeEndpoints } from "./transport-native";
import { bridgeURL, createWsTransport } from "./transport-ws";

declare global {
  interface Window {
    kelvanto?: KelvantoBridge;
  }
}

export function installBridge(win: Window = window): KelvantoBridge {
  if (win.kelvanto) return win.kelvanto;
  const native = nativeEndpoints(win);
  const transport = native
    ? createNativeTransport(native.port, native.receiver)
    : createWsTransport(bridgeURL(win.location), { open: (u) => new WebSocket(u) });
  const bridge = createBridge(transport);
  Object.defineProperty(win, "kelvanto", { value: bridge, enumerable: true });
  return bridge;
}
