/*
 * Translates between DevTools wire text and the values the client works with. Incoming text is
 * parsed once under a depth limit, relieved of its session id and passed on as a plain JSON-RPC
 * message; outgoing commands are assembled and dumped as compact JSON. The functions share no
 * state and need no order of calls.
 */
#include "browser/cdp_message.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kelvanto::browser {

// Screenshots and page structures nest deeply only by malice; real replies stay far below.
constexpr int kMaxCdpDepth = 512;

Result<CdpMessage> DecodeCdpMessage(std::string_view text) {
  Json doc = KV_TRY(base::ParseJson(text, kMaxCdpDepth));
  CdpMessage out;
  if (doc.is_object()) {
    if (auto it = doc.find("sessionId"); it != doc.end()) {
      if (!it->is_null()) {
        if (!it->is_string()) return std::unexpected(Error("json: \"sessionId\" is not a string", ErrorKind::kInvalid));
        out.session_id = it->get<std::string>();
      }
      // The key goes even when its value is null, which counts as no session, so the JSON-RPC
      // decoder receives the message without it.
      doc.erase(it);
    }
  }
  out.rpc = KV_TRY(jsonrpc::DecodeParsedMessage(std::move(doc)));
  return out;
}

std::string EncodeCdpCommand(int64_t id, std::string_view method, const Json& params,
                             std::string_view session_id) {
  Json cmd = Json::object();
  cmd["id"] = id;
  cmd["method"] = std::string(method);
  // A null or an array given as params is sent as {}.
  cmd["params"] = params.is_object() ? params : Json::object();
  if (!session_id.empty()) cmd["sessionId"] = std::string(session_id);
  return base::DumpJson(cmd);
}

namespace {

std::string TextMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  const Json* v = base::ExactMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t IntMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  const Json* v = base::ExactMember(obj, key);
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  // Written as a negation so that NaN is refused too; inside these bounds the cast is defined and
  // only drops a fraction, so 2.9 gives 2.
  if (!(d > -1e15 && d < 1e15)) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string ExceptionText(const Json& details) {
  std::string out = fmt::format("exception {} ({}:{})", base::Quote(TextMember(details, "text")),
                                IntMember(details, "lineNumber"), IntMember(details, "columnNumber"));
  if (details.is_object()) {
    if (const Json* ex = base::ExactMember(details, "exception")) {
      std::string desc = TextMember(*ex, "description");
      if (!desc.empty()) out += ": " + desc;
    }
  }
  return out;
}

}  // namespace kelvanto::browser
