#pragma once
// The messages that cross the native bridge, and the little the window injects for them.
// The page's own module (frontend/src/api) is the bridge: it posts each call as the JSON
// text {"id","method","args"} to the script message handler "kelvanto". Replies
// {"id","result"} / {"id","error"} and events {"event","payload"} come back through
// window.__kelvantoNative, a receiver injected before the page loads that hands each frame's
// text to the module that attached to it. The text travels as the string argument `text` of
// one fixed function (kDeliverFunctionBody), so nothing the program sends is ever read as
// code, and the page compiles that function once instead of one new script per frame (whose
// sources the script engine would keep in its code cache).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "rpc/frames.h"

namespace kelvanto::shell {

inline constexpr std::string_view kMessageHandlerName = "kelvanto";

// The receiver: window.__kelvantoNative with attach(fn) (the first caller gets every frame)
// and deliver(text).
std::string_view BridgeUserScript();

// The window reads the page's calls with the decoder the headless host uses.
using PageCall = rpc::CallFrame;
inline Result<PageCall> ParsePageCall(std::string_view message, int64_t* id) {
  return rpc::ParseCallFrame(message, id);
}

// The body of the function that hands one frame, its argument `text`, to the receiver.
inline constexpr std::string_view kDeliverFunctionBody =
    "window.__kelvantoNative && window.__kelvantoNative.deliver(text);";

}  // namespace kelvanto::shell
