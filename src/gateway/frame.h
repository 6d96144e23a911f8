#pragma once
// WSFrame: the one frame of gateway traffic, one JSON object per WebSocket text message.
// The local gateway reads and writes it; connections to a remote or cloud gateway write
// "req" frames and read "event" frames of the same shape.
//
//   auto f = KV_TRY(gateway::DecodeFrame(text));   // "ok" that is a text: an error
//   std::string out = gateway::EncodeFrame(reply); // keys in field order, empty ones left out
//
// "ok" has three states: absent, true and false; false is written, absent is not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_box.h"
#include "base/json_fwd.h"

namespace kelvanto::gateway {

struct WSFrame {
  std::string Type{};                     // "type": "connect", "req", "res" or "event"
  std::string ID{};                       // "id"
  std::string Method{};                   // "method"
  std::optional<base::JsonBox> Params{};  // "params", any JSON
  std::optional<bool> OK{};               // "ok"
  std::optional<base::JsonBox> Payload{}; // "payload", any JSON
  std::string Event{};                    // "event"
  std::string Error{};                    // "error"
  int64_t Seq = 0;                      // "seq"
};

base::Json FrameToJson(const WSFrame& f);
std::string EncodeFrame(const WSFrame& f);
// One message as a frame; a message that is no JSON object, or a field of the wrong type,
// is an error.
Result<WSFrame> DecodeFrame(std::string_view text);

}  // namespace kelvanto::gateway
