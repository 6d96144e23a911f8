#include "shell/bridge_script.h"

namespace kelvanto::shell {

std::string_view BridgeUserScript() {
  static constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.kelvanto;
  if (!port || window.kelvanto) return;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const asError = (err) => (err instanceof Error ? err : new Error(String(err)));
  function dispatch(event, payload) {
    for (const key of [event, "*"]) {
      const set = listeners.get(key);
      if (!set) continue;
      for (const fn of [...set]) {
        try {
          fn(payload, event);
        } catch (err) {
          console.error("event handler failed", event, err);
        }
      }
    }
  }
  const native = Object.freeze({
    reply(text) {
      const msg = JSON.parse(text);
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if ("error" in msg) p.reject(new Error(String(msg.error)));
      else p.resolve(msg.result === undefined ? null : msg.result);
    },
    event(text) {
      const msg = JSON.parse(text);
      dispatch(String(msg.event), msg.payload);
    },
  });
  const bridge = Object.freeze({
    call(method, ...args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        let text;
        try {
          text = JSON.stringify({ id, method: String(method), args });
        } catch (err) {
          reject(asError(err));
          return;
        }
        pending.set(id, { resolve, reject });
        try {
          port.postMessage(text);
        } catch (err) {
          pending.delete(id);
          reject(asError(err));
        }
      });
    },
    on(event, fn) {
      if (typeof fn !== "function") return () => {};
      const key = String(event);
      let set = listeners.get(key);
      if (!set) {
        set = new Set();
        listeners.set(key, set);
      }
      set.add(fn);
      return () => {
        const s = listeners.get(key);
        if (s) s.delete(fn);
      };
    },
  });
  Object.defineProperty(window, "__kelvantoNative", { value: native });
  Object.defineProperty(window, "kelvanto", { value: bridge, enumerable: true });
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

namespace {

// A JavaScript call of window.__kelvantoNative.<fn> with one string argument: the message's
// JSON text, written as a JSON string literal (which is also a valid JavaScript literal).
std::string NativeCall(std::string_view fn, const base::Json& message) {
  std::string text = base::DumpJson(message);
  return fmt::format("window.__kelvantoNative && window.__kelvantoNative.{}({});", fn,
                     base::DumpJson(base::Json(std::move(text))));
}

}  // namespace

std::string ReplyScript(int64_t id, const Result<base::Json>& outcome) {
  base::Json msg = base::Json::object();
  msg["id"] = id;
  if (outcome)
    msg["result"] = *outcome;
  else
    msg["error"] = outcome.error().text();
  return NativeCall("reply", msg);
}

std::string EventScript(std::string_view event, const base::Json& payload) {
  base::Json msg = base::Json::object();
  msg["event"] = std::string(event);
  msg["payload"] = payload;
  return NativeCall("event", msg);
}

}  // namespace kelvanto::shell
