/*
 * Turns call text into a CallFrame and builds reply and event text. ParseCallFrame checks the JSON
 * and its depth, the object, the id and the method in that order, and the first failure ends it.
 * The id is handed out before the method is looked at, so a method error can still be addressed.
 */
#include "rpc/frames.h"
#include "base/json.h"

#include <limits>

namespace kelvanto::rpc {

namespace {

std::unexpected<Error> Invalid(std::string_view why) {
  return std::unexpected(Error(fmt::format("invalid frame: {}", why), ErrorKind::kInvalid));
}

// A positive integer that fits the id; 0 for anything else.
int64_t CallID(const base::Json& id) {
  // Parsed non-negative integers are held unsigned, and is_number_integer is true for them as
  // well, so this branch comes first. 18446744073709551615 passes the zero test but exceeds the
  // signed maximum and gives 0.
  if (id.is_number_unsigned()) {
    const uint64_t v = id.get<uint64_t>();
    return v > 0 && v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
  }
  if (id.is_number_integer()) {
    const int64_t v = id.get<int64_t>();
    return v > 0 ? v : 0;
  }
  return 0;
}

}  // namespace

Result<CallFrame> ParseCallFrame(std::string_view text, int64_t* id) {
  *id = 0;
  auto parsed = base::ParseJson(text, base::kMaxInputDepth);
  if (!parsed) return Invalid(parsed.error().text());
  const base::Json& msg = *parsed;
  if (!msg.is_object()) return Invalid("not a JSON object");
  auto id_it = msg.find("id");
  const int64_t call_id = id_it == msg.end() ? 0 : CallID(*id_it);
  if (call_id == 0) return Invalid("\"id\" must be a positive integer");
  *id = call_id;
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string() || method->get_ref<const std::string&>().empty())
    return Invalid("\"method\" must be a method name");
  CallFrame call;
  call.id = call_id;
  call.method = method->get<std::string>();
  auto args = msg.find("args");
  call.args = args == msg.end() || args->is_null() ? base::Json::array() : *args;
  return call;
}

std::string ReplyFrame(const base::Json& id, const Result<base::Json>& outcome) {
  base::Json reply = base::Json::object();
  reply["id"] = id;
  // A null result still writes its key, so a reply has exactly one of result and error.
  if (outcome)
    reply["result"] = *outcome;
  else
    reply["error"] = outcome.error().text();
  return base::DumpJson(reply);
}

std::string EventFrame(std::string_view event, const base::Json& payload) {
  base::Json frame = base::Json::object();
  frame["event"] = std::string(event);
  frame["payload"] = payload;
  return base::DumpJson(frame);
}

}  // namespace kelvanto::rpc
