// Frames through the desktop window: calls go to WebKit's script message handler
// "kelvanto"; replies and events come back through the receiver the window injects before
// the page loads (window.__kelvantoNative), which hands each frame's text to the one module
// that attached to it.
import type { Link, Transport } from "./bridge";

export interface NativePort {
  postMessage(text: string): void;
}

export interface NativeReceiver {
  // Registers the function that gets every frame; only the first attach succeeds.
  attach(fn: (text: string) => void): boolean;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, NativePort | undefined> };
    __kelvantoNative?: NativeReceiver;
  }
}

// The window's port and receiver, when the page runs inside the desktop window.
export function nativeEndpoints(win: Window): { port: NativePort; receiver: NativeReceiver } | null {
  const port = win.webkit?.messageHandlers?.kelvanto;
  const receiver = win.__kelvantoNative;
  if (!port || !receiver || typeof receiver.attach !== "function") return null;
  return { port, receiver };
}

export function createNativeTransport(port: NativePort, receiver: NativeReceiver): Transport {
  return {
    connect(link: Link) {
      if (!receiver.attach((text) => link.frame(text))) throw new Error("the native bridge is already taken");
      link.opened();
    },
    send(text: string) {
      port.postMessage(text);
    },
  };
}
