/*
 * Turns loosely typed JSON event payloads into strings, integers, objects and model-call lists.
 * The readers look their key up through Member, which yields null for a missing key or a payload
 * that is no object, and each then returns its own empty value instead of an error. StepFromEvent
 * builds on them, so a step with absent fields comes out with empty strings and a null meta.
 */
#include "chatturn/event_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::chatturn {

namespace {

const Json* Member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  return base::ExactMember(payload, key);
}

// Cut toward zero; values beyond the integer range stop at its ends.
int64_t CutToward0(double v) {
  // NaN and the infinities become 0; casting them to an integer would be undefined.
  if (!std::isfinite(v)) return 0;
  // As a double this literal is exactly 2^63, one above the largest int64_t, hence >= in the next
  // test.
  constexpr double kMax = 9223372036854775807.0;
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  if (v <= -kMax) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int64_t IntFromText(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // std::from_chars accepts a minus sign but no plus.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed: "12.7" stops at the point, goes on to the double parse and
  // gives 12, while "12abc" fails both and gives 0. An integer too large for int64_t also goes on,
  // and ends at the maximum.
  if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return n;
  double d = 0;
  auto [fend, fec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (fec == std::errc() && fend == t.data() + t.size() && !t.empty()) return CutToward0(d);
  return 0;
}

}  // namespace

std::string eventString(const Json& payload, std::string_view key) {
  const Json* v = Member(payload, key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return base::DumpJson(*v);
}

Json eventMeta(const Json& payload, std::string_view key) {
  const Json* v = Member(payload, key);
  if (v && v->is_object()) return *v;
  // Becomes a JSON null, not a pointer.
  return nullptr;
}

std::optional<std::vector<models::ModelCall>> eventModelCalls(const Json& payload, std::string_view key) {
  const Json* v = Member(payload, key);
  if (!v || v->is_null()) return std::nullopt;
  std::vector<models::ModelCall> calls;
  if (!base::DecodeJson(*v, calls, key)) return std::nullopt;
  return calls;
}

int64_t eventInt(const Json& payload, std::string_view key) {
  const Json* v = Member(payload, key);
  if (!v) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
    return v->get<int64_t>();
  }
  if (v->is_number_float()) return CutToward0(v->get<double>());
  if (v->is_string()) return IntFromText(v->get_ref<const std::string&>());
  return 0;
}

stream::StreamStep StepFromEvent(const Json& payload) {
  stream::StreamStep s;
  s.type = eventString(payload, "type");
  s.content = eventString(payload, "content");
  s.phase = eventString(payload, "phase");
  s.meta = eventMeta(payload, "meta");
  s.toolName = eventString(payload, "toolName");
  s.toolParams = eventString(payload, "toolParams");
  s.toolCallId = eventString(payload, "toolCallId");
  s.intent = eventString(payload, "intent");
  return s;
}


}  // namespace kelvanto::chatturn
