// A session's "messages.json", read by the fast reader (and its fallback), and the check that
// decides whether a damaged file is a save cut short.
#include "base/json.h"
#include "chat/message_layout.h"
#include "chat/message_offsets.h"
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

  // The places of a file in our layout are its records, tile it, and read back as written;
  // a record read with its spans left out reads as the page's reader reads it.
  if (fast) {
    if (auto places = chat::PlaceText(text)) {
      KV_FUZZ_CHECK(places->size() == fast->size());
      const auto end = chat::TiledEnd(*places);
      KV_FUZZ_CHECK(end && *end + 2 == text.size());
      auto back = chat::ParseOffsets(chat::EncodeOffsets(1, 2, *places));
      KV_FUZZ_CHECK(back && back->places.size() == places->size());
      for (size_t i = 0; i < places->size() && i < fast->size(); ++i) {
        const chat::RecordPlace& p = (*places)[i];
        KV_FUZZ_CHECK(p.id == (*fast)[i].id && p.timestamp == (*fast)[i].timestamp);
        const chat::RecordPlace& q = back->places[i];
        KV_FUZZ_CHECK(q.id == p.id && q.timestamp == p.timestamp && q.at == p.at && q.size == p.size &&
                      q.hash == p.hash && q.spans.size() == p.spans.size());
        const std::string_view rec = text.substr(p.at, p.size);
        std::string elided;
        size_t copied = 0;
        for (const chat::PartSpan& s : p.spans) {
          elided.append(rec.substr(copied, s.rel - copied));
          elided += chat::ElidedLine(s);
          copied = s.rel + s.len;
        }
        elided.append(rec.substr(copied));
        std::string expected, got;
        chat::AppendElided(expected, rec, chat::kSpanMin - 1);
        chat::AppendElided(got, elided, chat::kSpanMin - 1);
        KV_FUZZ_CHECK(got == expected);
      }
    }
  }
  // Places from any bytes: read or refused, never more.
  if (auto any = chat::ParseOffsets(text)) KV_FUZZ_CHECK(any->places.size() == any->lines.size() && any->whole <= text.size());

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
