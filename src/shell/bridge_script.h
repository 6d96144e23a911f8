#pragma once
// The page's side of the native bridge and the messages that cross it. The script defines
// window.kelvanto before the page's own scripts run:
//   window.kelvanto.call(method, ...args) -> Promise of the method's JSON result
//   window.kelvanto.on(event, handler)    -> function that unsubscribes ("*": every event)
// A call reaches the program as the JSON text {"id","method","args"} through the script
// message handler "kelvanto"; replies {"id","result"} / {"id","error"} and events
// {"event","payload"} go back as JSON text inside a string literal, so no text the program
// sends is ever read as code.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvanto::shell {

inline constexpr std::string_view kMessageHandlerName = "kelvanto";

std::string_view BridgeUserScript();

struct PageCall {
  int64_t id = 0;
  std::string method;
  base::Json args;  // as sent; the binding table checks that it is an array
};

// Reads a call message. `id` is set as soon as the message carries a usable one, so that
// a malformed call can still be answered with its error.
Result<PageCall> ParsePageCall(std::string_view message, int64_t* id);

// Scripts that deliver a call's outcome and an event to the page.
std::string ReplyScript(int64_t id, const Result<base::Json>& outcome);
std::string EventScript(std::string_view event, const base::Json& payload);

}  // namespace kelvanto::shell
