/*
 * Supplies the script that defines a frozen receiver the page cannot replace: the first function
 * attached gets each frame's text, earlier frames are dropped, and without the message handler
 * nothing is defined.
 */
#include "shell/bridge_script.h"

namespace kelvanto::shell {

std::string_view BridgeUserScript() {
  static constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kelvanto || window.__kelvantoNative) return;
  let sink = null;
  Object.defineProperty(window, "__kelvantoNative", {
    value: Object.freeze({
      attach(fn) {
        if (sink || typeof fn !== "function") return false;
        sink = fn;
        return true;
      },
      deliver(text) {
        if (sink) sink(String(text));
      },
    }),
  });
})();
)JS";
  return kScript;
}

}  // namespace kelvanto::shell
