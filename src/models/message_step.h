#pragma once
// One entry of an assistant reply's timeline: the "chat:step" payload of a live turn and the
// "steps" entry of a stored message share this record and its JSON form.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_box.h"
#include "base/json_fwd.h"

namespace kelvanto::models {

struct MessageStep {
  std::string type;  // "thinking", "warning", "tool_call" or "tool_result"
  std::string content;
  std::string phase;
  base::JsonBox meta;  // an object; null when absent
  std::string toolName;
  std::string toolParams;
  std::string toolCallId;
  std::string intent;
  bool operator==(const MessageStep&) const = default;
};

// "type" always, the other keys in field order when not empty.
void to_json(base::Json& j, const MessageStep& s);
Status DecodeJson(const base::Json& j, MessageStep& s, std::string_view path);

}  // namespace kelvanto::models
