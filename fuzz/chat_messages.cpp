// A session's "messages.json", read by the fast reader (and its fallback), and the check that
// decides whether a damaged file is a save cut short.
#include "base/json.h"
#include "chat/message_layout.h"
#include "chat/message_record.h"
#include "fuzz_check.h"

namespace kv_fuzz_chat_messages {

namespace chat = kelvanto::chat;
using kelvanto::base::Json;

namespace {

Json AsJson(const std::vector<chat::ChatMessageRecord>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json(r));
  return out;
}

}  // namespace

KV_FUZZ_TARGET(chat_messages) {
  std::string_view text = kelvanto::fuzz::AsText(data, size);
  auto fast = chat::DecodeMessagesText(text);

  // The general JSON reader and the record decoder give the same answer.
  std::vector<chat::ChatMessageRecord> slow;
  bool slow_ok = false;
  if (auto doc = kelvanto::base::ParseJson(text)) slow_ok = kelvanto::base::DecodeJson(*doc, slow, "").has_value();
  KV_FUZZ_CHECK(fast.has_value() == slow_ok);
  // A raw NUL is not JSON: neither reader may stop at it and keep what came before.
  if (text.find('\0') != std::string_view::npos) KV_FUZZ_CHECK(!fast && !slow_ok);
  if (fast) {
    KV_FUZZ_CHECK(AsJson(*fast) == AsJson(slow));
    // What is written reads back the same.
    auto again = chat::DecodeMessagesText(chat::EncodeMessagesFile(*fast));
    KV_FUZZ_CHECK(again.has_value());
    KV_FUZZ_CHECK(AsJson(*again) == AsJson(*fast));
  }

  // A save cut short is cut only after a whole record.
  if (text.starts_with(chat::kOwnHead)) {
    std::vector<chat::ChatMessageRecord> records;
    chat::Damage damage;
    auto end = chat::ReadToEnd(text.substr(chat::kFirstRecord), chat::kFirstRecord, false, records, damage);
    if (end.kind == chat::LastRecord::kCut) {
      KV_FUZZ_CHECK(end.cut > 0 && end.cut <= text.size());
      KV_FUZZ_CHECK(text.substr(0, end.cut).ends_with("\n  }"));
    }
    if (end.kind == chat::LastRecord::kDamaged) KV_FUZZ_CHECK(damage.places > 0);
    KV_FUZZ_CHECK(damage.records == records.size());
  }
  return 0;
}

}  // namespace kv_fuzz_chat_messages
