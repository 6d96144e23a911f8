// Reading a "messages.json" text. Histories grow to many megabytes and the user interface
// opens them often, so the text is parsed with simdjson and decoded straight into records;
// the rules are those of the record decoders of message_record.cpp (exact key first, then a
// case-insensitive one; null leaves a field alone; a wrong type fails the whole text).
#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "chat/message_record.h"

namespace kelvanto::chat {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::string_view TypeName(element_type t) {
  switch (t) {
    case element_type::ARRAY:
      return "array";
    case element_type::OBJECT:
      return "object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "number";
    case element_type::STRING:
      return "string";
    case element_type::BOOL:
      return "bool";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "invalid";
}

Error TypeMismatch(element_type got, std::string_view want, std::string_view field) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", TypeName(got), field, want),
               ErrorKind::kInvalid);
}

Json ToJson(const element& e) {
  switch (e.type()) {
    case element_type::ARRAY: {
      Json out = Json::array();
      simdjson::dom::array arr = e.get_array().value_unsafe();
      for (element item : arr) out.push_back(ToJson(item));
      return out;
    }
    case element_type::OBJECT: {
      Json out = Json::object();
      simdjson::dom::object obj = e.get_object().value_unsafe();
      for (auto field : obj) out[std::string(field.key)] = ToJson(field.value);
      return out;
    }
    case element_type::INT64:
      return Json(e.get_int64().value_unsafe());
    case element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE:
      break;
  }
  return Json(nullptr);
}

// The members of one object matched to a record's field names: the exact key of each name
// (the last one when repeated), else its first case-insensitive key.
template <size_t N>
struct Fields {
  explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

  Status Match(const element& e, std::string_view path) {
    if (e.type() == element_type::NULL_VALUE) return Ok();
    if (e.type() != element_type::OBJECT) {
      return std::unexpected(Error(fmt::format("cannot unmarshal {} into {} of type object", TypeName(e.type()), path),
                                   ErrorKind::kInvalid));
    }
    others_.clear();
    simdjson::dom::object obj = e.get_object().value_unsafe();
    for (auto field : obj) {
      bool matched = false;
      for (size_t i = 0; i < N; ++i) {
        if (field.key == names_[i]) {
          // A repeated key: the later value wins, as when the text is read into an object.
          slots_[i] = field.value;
          set_[i] = true;
          matched = true;
          break;
        }
      }
      if (!matched) {
        // A repeated key keeps its first place and takes its last value, as in a read object.
        auto same = std::find_if(others_.begin(), others_.end(), [&](const auto& o) { return o.first == field.key; });
        if (same != others_.end()) {
          same->second = field.value;
        } else {
          others_.push_back({field.key, field.value});
        }
      }
    }
    for (size_t i = 0; i < N && !others_.empty(); ++i) {
      if (set_[i]) continue;
      for (const auto& [key, value] : others_) {
        if (base::EqualFold(key, names_[i])) {
          slots_[i] = value;
          set_[i] = true;
          break;
        }
      }
    }
    return Ok();
  }

  const element* operator[](size_t i) const { return set_[i] ? &slots_[i] : nullptr; }
  std::string_view name(size_t i) const { return names_[i]; }

 private:
  const std::array<std::string_view, N>& names_;
  std::array<element, N> slots_{};
  std::array<bool, N> set_{};
  std::vector<std::pair<std::string_view, element>> others_;
};

Status Get(const element* e, std::string_view field, std::string& out) {
  if (!e || e->type() == element_type::NULL_VALUE) return Ok();
  if (e->type() != element_type::STRING) return std::unexpected(TypeMismatch(e->type(), "string", field));
  out = e->get_string().value_unsafe();
  return Ok();
}

Status Get(const element* e, std::string_view field, int64_t& out) {
  if (!e || e->type() == element_type::NULL_VALUE) return Ok();
  if (e->type() == element_type::INT64) {
    out = e->get_int64().value_unsafe();
    return Ok();
  }
  if (e->type() == element_type::UINT64) {
    uint64_t u = e->get_uint64().value_unsafe();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Ok();
    }
  }
  return std::unexpected(TypeMismatch(e->type(), "int64", field));
}

Status Get(const element* e, std::string_view field, bool& out) {
  if (!e || e->type() == element_type::NULL_VALUE) return Ok();
  if (e->type() != element_type::BOOL) return std::unexpected(TypeMismatch(e->type(), "bool", field));
  out = e->get_bool().value_unsafe();
  return Ok();
}

// A list field: null clears it, anything but an array fails.
template <class T, class Fn>
Status GetList(const element* e, std::string_view field, std::vector<T>& out, Fn&& decode_item) {
  if (!e) return Ok();
  if (e->type() == element_type::NULL_VALUE) {
    out.clear();
    return Ok();
  }
  if (e->type() != element_type::ARRAY) return std::unexpected(TypeMismatch(e->type(), "array", field));
  std::vector<T> items;
  simdjson::dom::array arr = e->get_array().value_unsafe();
  for (element item : arr) {
    T value{};
    KV_TRY(decode_item(item, value));
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return Ok();
}

const std::array<std::string_view, 10> kModelCallNames = {
    "provider", "model", "ref", "fallback", "success", "inputTokens", "outputTokens", "tokensUsed",
    "fallbackFrom", "fallbackReason"};

Status DecodeModelCall(const element& e, models::ModelCall& c) {
  Fields<10> f(kModelCallNames);
  KV_TRY(f.Match(e, "modelCalls"));
  KV_TRY(Get(f[0], "modelCalls.provider", c.Provider));
  KV_TRY(Get(f[1], "modelCalls.model", c.Model));
  KV_TRY(Get(f[2], "modelCalls.ref", c.Ref));
  KV_TRY(Get(f[3], "modelCalls.fallback", c.Fallback));
  KV_TRY(Get(f[4], "modelCalls.success", c.Success));
  KV_TRY(Get(f[5], "modelCalls.inputTokens", c.InputTokens));
  KV_TRY(Get(f[6], "modelCalls.outputTokens", c.OutputTokens));
  KV_TRY(Get(f[7], "modelCalls.tokensUsed", c.TokensUsed));
  KV_TRY(Get(f[8], "modelCalls.fallbackFrom", c.FallbackFrom));
  KV_TRY(Get(f[9], "modelCalls.fallbackReason", c.FallbackReason));
  return Ok();
}

const std::array<std::string_view, 8> kStepNames = {"type",     "content",  "phase",      "meta",
                                                    "toolName", "toolParams", "toolCallId", "intent"};

Status DecodeStep(const element& e, ChatMessageStep& s) {
  Fields<8> f(kStepNames);
  KV_TRY(f.Match(e, "steps"));
  KV_TRY(Get(f[0], "steps.type", s.type));
  KV_TRY(Get(f[1], "steps.content", s.content));
  KV_TRY(Get(f[2], "steps.phase", s.phase));
  if (const element* meta = f[3]) {
    if (meta->type() == element_type::OBJECT) {
      s.meta = ToJson(*meta);
    } else if (meta->type() != element_type::NULL_VALUE) {
      return std::unexpected(TypeMismatch(meta->type(), "map[string]interface {}", "steps.meta"));
    }
  }
  KV_TRY(Get(f[4], "steps.toolName", s.toolName));
  KV_TRY(Get(f[5], "steps.toolParams", s.toolParams));
  KV_TRY(Get(f[6], "steps.toolCallId", s.toolCallId));
  KV_TRY(Get(f[7], "steps.intent", s.intent));
  return Ok();
}

// The texts of a part that may be large (a photo's base64), and the bytes they hold.
bool IsPartText(std::string_view key) {
  return base::EqualFold(key, "text") || base::EqualFold(key, "url") || base::EqualFold(key, "base64");
}

// A text the page's reader did not read: its length under "\0<name>" (AppendElided).
std::optional<size_t> ElidedText(const simdjson::dom::key_value_pair& field) {
  if (!field.key.starts_with('\0') || field.value.type() != element_type::INT64) return std::nullopt;
  const int64_t n = field.value.get_int64().value_unsafe();
  if (n < 0) return std::nullopt;
  return field.key.size() + 5 + static_cast<size_t>(n);  // ,"key":"…"
}

// A part whose texts hold more than `part_max` bytes stays out: what names it is decoded and
// the mark says how much was left out; its texts are never copied.
Status DecodeParts(const element& parts, size_t part_max, std::vector<models::MessagePart>& out) {
  if (part_max == kWholeParts || parts.type() != element_type::ARRAY) {
    return base::DecodeJson(ToJson(parts), out, "parts");
  }
  std::vector<models::MessagePart> items;
  simdjson::dom::array arr = parts.get_array().value_unsafe();
  for (element item : arr) {
    size_t texts = 0;
    bool elided = false;
    simdjson::dom::object obj;
    if (item.type() == element_type::OBJECT) {
      obj = item.get_object().value_unsafe();
      for (auto field : obj) {
        if (field.value.type() == element_type::STRING && IsPartText(field.key)) {
          texts += field.key.size() + 6 + field.value.get_string().value_unsafe().size();  // ,"key":"…"
        } else if (auto n = ElidedText(field)) {
          texts += *n;
          elided = true;
        }
      }
    }
    models::MessagePart p;
    if (texts <= part_max && !elided) {
      KV_TRY(models::DecodeJson(ToJson(item), p, "parts"));
      items.push_back(std::move(p));
      continue;
    }
    Json head = Json::object();
    for (auto field : obj) {
      if (!IsPartText(field.key) && !ElidedText(field)) head[std::string(field.key)] = ToJson(field.value);
    }
    KV_TRY(models::DecodeJson(head, p, "parts"));
    models::MessagePart named;
    named.Type = std::move(p.Type);
    named.MediaType = std::move(p.MediaType);
    named.Name = std::move(p.Name);
    named.SourcePath = std::move(p.SourcePath);
    named.Action = std::move(p.Action);
    Json meta = Json::object();
    meta[std::string(kLeftOutKey)] = texts + base::DumpJson(head).size();
    named.Meta = std::move(meta);
    items.push_back(std::move(named));
  }
  out = std::move(items);
  return Ok();
}

const std::array<std::string_view, 17> kRecordNames = {
    "id",         "user_id",    "bot_id",     "role",   "content",    "reasoningContent",
    "parts",      "timestamp",  "startedAt",  "completedAt", "durationMs", "model",
    "modelCalls", "tokensUsed", "inputTokens", "outputTokens", "steps"};

Status DecodeRecord(const element& e, ChatMessageRecord& r, size_t part_max) {
  Fields<17> f(kRecordNames);
  KV_TRY(f.Match(e, "value"));
  KV_TRY(Get(f[0], "id", r.id));
  KV_TRY(Get(f[1], "user_id", r.user_id));
  KV_TRY(Get(f[2], "bot_id", r.bot_id));
  KV_TRY(Get(f[3], "role", r.role));
  KV_TRY(Get(f[4], "content", r.content));
  KV_TRY(Get(f[5], "reasoningContent", r.reasoningContent));
  if (const element* parts = f[6]) {
    // Parts are rare and free-form (payloads, cards): the shared decoder reads them.
    KV_TRY(DecodeParts(*parts, part_max, r.parts));
  }
  KV_TRY(Get(f[7], "timestamp", r.timestamp));
  KV_TRY(Get(f[8], "startedAt", r.startedAt));
  KV_TRY(Get(f[9], "completedAt", r.completedAt));
  KV_TRY(Get(f[10], "durationMs", r.durationMs));
  KV_TRY(Get(f[11], "model", r.model));
  KV_TRY(GetList(f[12], "modelCalls", r.modelCalls, DecodeModelCall));
  KV_TRY(Get(f[13], "tokensUsed", r.tokensUsed));
  KV_TRY(Get(f[14], "inputTokens", r.inputTokens));
  KV_TRY(Get(f[15], "outputTokens", r.outputTokens));
  KV_TRY(GetList(f[16], "steps", r.steps, DecodeStep));
  return Ok();
}

// The slower reader, for what simdjson refuses but the JSON reader accepts (invalid UTF-8
// inside strings, which reads as U+FFFD, or very deep values).
Result<std::vector<ChatMessageRecord>> DecodeWithJsonReader(std::string_view text, size_t part_max) {
  // Texts a page's reader left unread (AppendElided) are known to the fast reader only: the
  // caller reads the records whole instead.
  if (part_max != kWholeParts && text.find("\"\\u0000") != std::string_view::npos) {
    return ErrKind(ErrorKind::kInvalid, "parts left unread in a text the fast reader refuses");
  }
  auto doc = KV_TRY(base::ParseJson(text));
  std::vector<ChatMessageRecord> records;
  KV_TRY(base::DecodeJson(doc, records, ""));
  if (part_max == kWholeParts) return records;
  // Rare (invalid UTF-8 in a string): the parts were read whole, and leave the same way.
  simdjson::dom::parser parser;
  for (ChatMessageRecord& r : records) {
    if (r.parts.empty()) continue;
    simdjson::padded_string parts(base::DumpJson(Json(r.parts)));
    element e;
    if (parser.parse(parts).get(e) == simdjson::SUCCESS) KV_TRY(DecodeParts(e, part_max, r.parts));
  }
  return records;
}

}  // namespace

Result<std::vector<ChatMessageRecord>> DecodeMessagesText(std::string_view text, size_t part_max) {
  // A raw NUL is never valid JSON, but both parsers may take it for the end of the text: a
  // torn page after the array would then hide everything written behind it.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return ErrKind(ErrorKind::kInvalid, "invalid character '\\x00' at offset {}", nul);
  }
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  element doc;
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return DecodeWithJsonReader(text, part_max);
  std::vector<ChatMessageRecord> records;
  if (doc.type() == element_type::NULL_VALUE) return records;
  if (doc.type() != element_type::ARRAY) {
    return ErrKind(ErrorKind::kInvalid, "cannot unmarshal {} into value of type array", TypeName(doc.type()));
  }
  simdjson::dom::array arr = doc.get_array().value_unsafe();
  records.reserve(arr.size());
  for (element item : arr) {
    ChatMessageRecord r;
    KV_TRY(DecodeRecord(item, r, part_max));
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace kelvanto::chat
