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

Result<PageCall> ParsePageCall(std::string_view message, int64_t* id) {
  *id = 0;
  // A call's values can end up in the configuration file (SaveConfig): keep nesting small.
  auto parsed = base::ParseJson(message, base::kMaxInputDepth);
  if (!parsed) return Wrap(parsed.error(), "call message is not JSON");
  const base::Json& msg = *parsed;
  if (!msg.is_object()) return Err("call message is not an object");
  auto id_it = msg.find("id");
  if (id_it == msg.end() || !id_it->is_number_integer() || id_it->get<int64_t>() <= 0)
    return Err("call message without a positive integer id");
  PageCall call;
  call.id = *id = id_it->get<int64_t>();
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return Err("call message without a method name");
  call.method = method->get<std::string>();
  auto args = msg.find("args");
  call.args = args == msg.end() || args->is_null() ? base::Json::array() : *args;
  return call;
}

}  // namespace kelvanto::shell
