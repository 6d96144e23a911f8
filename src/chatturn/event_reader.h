#pragma once
// Typed values out of the payloads a streaming turn reports, read leniently: the agent builds
// them as JSON objects whose fields may arrive in another JSON type than expected.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "chat/message_record.h"
#include "models/message.h"
#include "stream/live_state.h"

namespace kelvanto::chatturn {

using base::Json;

// A text value as it is; a missing key or null: ""; any other value in its plain text form
// (numbers as written, booleans as "true"/"false", objects and lists as JSON).
std::string eventString(const Json& payload, std::string_view key);
// An object as it is; anything else (or a payload that is no object): null.
Json eventMeta(const Json& payload, std::string_view key);
// The model-call log; none when the value does not decode as one.
std::optional<std::vector<models::ModelCall>> eventModelCalls(const Json& payload, std::string_view key);
// Integers as they are, other numbers cut toward zero, a text (trimmed) read as a base-10
// integer or else as a number cut toward zero; anything else 0.
int64_t eventInt(const Json& payload, std::string_view key);

// The step of a "chat:step" payload.
stream::StreamStep StepFromEvent(const Json& payload);

}  // namespace kelvanto::chatturn
