#pragma once
// The frames the page's bridge module exchanges with the program, whichever way they travel
// (the window's script message handler and injected receiver, or the host's WebSocket), as
// valid UTF-8 JSON text:
//   call  {"id":N,"method":"GetConfig","args":[...]}          page -> program
//   reply {"id":N,"result":...} or {"id":N,"error":"text"}    program -> page
//   event {"event":"chat:delta","payload":...}                program -> page
// Both carriers decode calls and encode replies and events here, so they cannot drift apart.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"  // CallFrame holds its arguments by value

namespace kelvanto::rpc {

// A call as the page sends it. The page numbers its calls 1, 2, ... and matches replies by
// that number, so the id is a positive integer: a text, fractional or negative id could
// never be matched and is refused. The method is a non-empty name. Absent or null arguments
// are none (an empty array); any other value is passed on for the binding table to refuse
// when it is not an array.
struct CallFrame {
  int64_t id = 0;
  std::string method;
  base::Json args;
};

// Decodes a call. `id` is set as soon as the frame carries a valid id (0 until then), so a
// malformed call can still be answered. A frame's values can end up in the configuration
// file, so nesting deeper than base::kMaxInputDepth is refused before anything is read.
// Errors read "invalid frame: <why>".
Result<CallFrame> ParseCallFrame(std::string_view text, int64_t* id);

std::string ReplyFrame(const base::Json& id, const Result<base::Json>& outcome);
std::string EventFrame(std::string_view event, const base::Json& payload);

}  // namespace kelvanto::rpc
