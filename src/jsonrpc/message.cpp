#include "jsonrpc/message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvanto::jsonrpc {

// Peers send deep structures only by mistake or malice; replies of real servers nest a few
// dozen levels at most (tool schemas included).
constexpr int kMaxMessageDepth = 512;

Error RpcError::AsError() const { return Error(fmt::format("JSON-RPC error {}: {}", code, message)); }

std::string EncodeRequest(std::optional<int64_t> id, std::string_view method, const Json* params) {
  Json req = Json::object();
  req["jsonrpc"] = "2.0";
  if (id) req["id"] = *id;
  req["method"] = std::string(method);
  if (params && !params->is_null()) req["params"] = *params;
  return base::DumpJson(req);
}

namespace {

// A whole number within int64, however the peer wrote it: "3.0" and "3e0" are the JSON number
// 3. Fractions (1.5) and larger numbers (1e300) are no identifiers.
std::optional<int64_t> WholeInt64(double d) {
  // 2^63 is exact as a double; every whole double below it converts exactly.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> AsInt64(const Json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
  }
  if (j.is_number_float()) return WholeInt64(j.get<double>());
  return std::nullopt;
}

std::unexpected<Error> Invalid(std::string text) {
  return std::unexpected(Error(std::move(text), ErrorKind::kInvalid));
}

// `text` with every number beyond a double's range (outside strings) written as null; false
// when it has none.
bool NullForHugeNumbers(std::string_view text, std::string& out) {
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, text.size());
      out.append(text.substr(start, i - start));
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '+' ||
                               text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
      ++i;
    }
    const std::string number(text.substr(start, i - start));
    const double d = std::strtod(number.c_str(), nullptr);
    if (std::isinf(d)) {
      out += "null";
      changed = true;
    } else {
      out += number;
    }
  }
  return changed;
}

// A peer's message as JSON. A number beyond a double's range (a 400-digit integer in a tool's
// structured result) is read as null, as a reader of doubles gives up on that one number
// rather than on the whole reply: the rest, its text above all, is read as sent.
Result<Json> ParseMessageText(std::string_view text) {
  auto doc = base::ParseJson(text, kMaxMessageDepth);
  if (doc) return doc;
  std::string tamed;
  if (!NullForHugeNumbers(text, tamed)) return doc;
  auto again = base::ParseJson(tamed, kMaxMessageDepth);
  return again ? again : doc;
}

}  // namespace

Result<Message> DecodeMessage(std::string_view text) { return DecodeParsedMessage(KV_TRY(ParseMessageText(text))); }

Result<Message> DecodeParsedMessage(Json doc) {
  Message m;
  if (doc.is_null()) return m;  // like decoding null into a record: nothing set
  if (!doc.is_object()) return Invalid(fmt::format("json: cannot decode {} into a message", base::JsonTypeName(doc)));
  for (auto& [key, value] : doc.items()) {
    if (key == "jsonrpc") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Invalid("json: \"jsonrpc\" is not a string");
      m.jsonrpc = value.get<std::string>();
    } else if (key == "id") {
      if (value.is_null()) continue;
      if (value.is_string()) {
        m.text_id = value.get<std::string>();
        continue;
      }
      auto id = AsInt64(value);
      if (!id) return Invalid(fmt::format("json: \"id\" is not an integer: {}", base::DumpJson(value)));
      m.id = *id;
    } else if (key == "method") {
      if (value.is_null()) continue;
      if (!value.is_string()) return Invalid("json: \"method\" is not a string");
      m.method = value.get<std::string>();
    } else if (key == "params") {
      m.params = std::move(value);
    } else if (key == "result") {
      m.result = std::move(value);
    } else if (key == "error") {
      if (value.is_null()) continue;
      if (!value.is_object()) return Invalid("json: \"error\" is not an object");
      RpcError err;
      if (const Json* code = base::ExactMember(value, "code"); code && !code->is_null()) {
        auto c = AsInt64(*code);
        if (!c) return Invalid("json: \"error.code\" is not an integer");
        err.code = *c;
      }
      if (const Json* msg = base::ExactMember(value, "message"); msg && !msg->is_null()) {
        if (!msg->is_string()) return Invalid("json: \"error.message\" is not a string");
        err.message = msg->get<std::string>();
      }
      m.error = std::move(err);
    }
  }
  if (m.text_id && !m.method) return Invalid(fmt::format("json: \"id\" is not an integer: {}", base::Quote(*m.text_id)));
  return m;
}

bool IsRequest(const Message& m) { return m.method && (m.id || m.text_id); }

bool IsReply(const Message& m) { return !m.method && m.id; }

namespace {

Json AnswerTo(const Message& request) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  if (request.id) {
    out["id"] = *request.id;
  } else if (request.text_id) {
    out["id"] = *request.text_id;
  } else {
    out["id"] = nullptr;
  }
  return out;
}

}  // namespace

std::string EncodeResult(const Message& request, const Json& result) {
  Json out = AnswerTo(request);
  out["result"] = result;
  return base::DumpJson(out);
}

std::string EncodeError(const Message& request, int64_t code, std::string_view message) {
  Json out = AnswerTo(request);
  out["error"] = Json{{"code", code}, {"message", std::string(message)}};
  return base::DumpJson(out);
}

namespace {

// A cursor over JSON text that steps over values without building them: depth is a counter,
// so no nesting is too deep for it.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void SkipSpace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // A string at the cursor; its raw text between the quotes.
  std::optional<std::string_view> String() {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const size_t start = ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    if (i >= s.size()) return std::nullopt;
    return s.substr(start, i++ - start);
  }
  bool Value() {
    if (i >= s.size()) return false;
    if (s[i] == '"') return String().has_value();
    if (s[i] != '{' && s[i] != '[') {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
             s[i] != '\n' && s[i] != '\r') {
        ++i;
      }
      return true;
    }
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        if (!String()) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }
};

}  // namespace

std::optional<int64_t> PeekId(std::string_view text) {
  Scanner sc{text};
  sc.SkipSpace();
  if (sc.i >= text.size() || text[sc.i] != '{') return std::nullopt;
  ++sc.i;
  std::optional<int64_t> id;
  bool id_seen = false;
  while (true) {
    sc.SkipSpace();
    auto key = sc.String();
    if (!key) return id;
    sc.SkipSpace();
    if (sc.i >= text.size() || text[sc.i] != ':') return id;
    ++sc.i;
    sc.SkipSpace();
    const size_t value_at = sc.i;
    if (!sc.Value()) return id;
    const std::string_view value = text.substr(value_at, sc.i - value_at);
    if (*key == "method" && value != "null") return std::nullopt;
    if (*key == "id" && !id_seen) {
      id_seen = true;
      int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) {
        // "3.0" names call 3 as well; only a JSON number may, not "inf" or "0x3".
        double d = 0;
        auto [dend, dec] = std::from_chars(value.data(), value.data() + value.size(), d, std::chars_format::general);
        const bool json_number = !value.empty() && (value[0] == '-' || (value[0] >= '0' && value[0] <= '9'));
        if (!json_number || dec != std::errc() || dend != value.data() + value.size()) return std::nullopt;
        const auto whole = WholeInt64(d);
        if (!whole) return std::nullopt;
        n = *whole;
      }
      id = n;
    }
    sc.SkipSpace();
    if (sc.i >= text.size() || text[sc.i] != ',') return id;
    ++sc.i;
  }
}

Result<Json> ReplyResult(Message&& reply) {
  if (reply.error) return std::unexpected(reply.error->AsError());
  if (!reply.result) return Json();
  return std::move(*reply.result);
}

namespace {

// The id by which a member that does not decode may still answer a call: an integer, in a
// member that names no method (a request of the peer answers no call).
std::optional<int64_t> ReplyIdOf(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  if (const Json* method = base::ExactMember(doc, "method"); method && !method->is_null()) return std::nullopt;
  const Json* id = base::ExactMember(doc, "id");
  return id ? AsInt64(*id) : std::nullopt;
}

void DecodeMember(Json doc, const BatchFn& each) {
  const std::optional<int64_t> reply_id = ReplyIdOf(doc);
  auto m = DecodeParsedMessage(std::move(doc));
  if (m && m->method) {
    each(std::move(m), std::nullopt);
    return;
  }
  const std::optional<int64_t> id = m ? m->id : reply_id;
  each(std::move(m), id);
}

}  // namespace

Status DecodeBatch(std::string_view text, const BatchFn& each) {
  Json doc = KV_TRY(ParseMessageText(text));
  if (doc.is_array()) {
    for (Json& member : doc) DecodeMember(std::move(member), each);
    return Ok();
  }
  if (!doc.is_object() && !doc.is_null()) {
    return Invalid(fmt::format("json: cannot decode {} into a message", base::JsonTypeName(doc)));
  }
  DecodeMember(std::move(doc), each);
  return Ok();
}

}  // namespace kelvanto::jsonrpc
