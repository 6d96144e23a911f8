// Cloud schedule replies: any reply body becomes the tool's cards and the reminder job's
// items without a crash, and everything made from it is valid UTF-8 of the promised shape.
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "cloud/envelope.h"
#include "fuzz_check.h"
#include "schedule/reminders.h"
#include "tools/schedule/cards.h"

namespace kv_fuzz_schedule_reply {

namespace {

using kelvanto::base::Json;
namespace base = kelvanto::base;
namespace cards = kelvanto::tools::schedule;
namespace schedule = kelvanto::schedule;

// An empty object passes, as the loop visits nothing; for a single card, CheckParts rules that out
// first.
void CheckPayload(const Json& payload) {
  static const std::set<std::string> kFields = {"schedule_id", "title", "date",    "time",      "priority",
                                                "status",      "note",  "version", "updated_at"};
  KV_FUZZ_CHECK(payload.is_object());
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    KV_FUZZ_CHECK(kFields.count(it.key()) == 1);
    KV_FUZZ_CHECK(it.value().is_string());
    const std::string& v = it.value().get_ref<const std::string&>();
    // A field with nothing to show has to be left out of the payload, since a blank value fails.
    KV_FUZZ_CHECK(!base::IsBlank(v));
    KV_FUZZ_CHECK(base::ValidUTF8(v));
  }
}

// Null means no card and passes for whichever action gave it; anything else must be an array of
// exactly one card.
void CheckParts(const Json& parts) {
  if (parts.is_null()) return;
  KV_FUZZ_CHECK(parts.is_array() && parts.size() == 1);
  const Json& card = parts[0];
  if (card["type"] == "schedule_card_group") {
    KV_FUZZ_CHECK(!card["items"].empty());
    for (const Json& item : card["items"]) CheckPayload(item["payload"]);
  } else {
    KV_FUZZ_CHECK(card["type"] == "schedule_card");
    KV_FUZZ_CHECK(!card["payload"].empty());
    CheckPayload(card["payload"]);
  }
}

}  // namespace

KV_FUZZ_TARGET(schedule_reply) {
  const std::string_view body = kelvanto::fuzz::AsText(data, size);
  // What the request core hands the schedule code: the envelope's data, decoded.
  auto normalized = kelvanto::cloud::normalizeCloudResponse(body, 200);
  if (!normalized) return 0;
  const std::string_view trimmed = base::TrimSpace(*normalized);
  // A body of blanks alone is read as an empty object, so it still goes through the checks below.
  auto decoded = trimmed.empty() ? kelvanto::Result<Json>(Json::object()) : base::ParseJson(trimmed, 256);
  if (!decoded) return 0;
  const Json& reply = *decoded;

  // Each action gets the same reply whatever its shape, so a list action also meets a single
  // object and the other way round.
  for (const char* action : {"list", "shared_list", "reminders", "get", "update", "complete", "share"}) {
    const Json parts = cards::scheduleResultParts(action, reply);
    CheckParts(parts);
    const auto wrapped = cards::wrapAction(action, reply);
    KV_FUZZ_CHECK(!wrapped.error);
    KV_FUZZ_CHECK(base::ValidUTF8(base::DumpJson(wrapped.result)));
  }
  // The raw body serves as error text and may hold broken UTF-8; the dumped result must be valid
  // all the same.
  const auto failed = cards::wrapAction("get", std::unexpected(kelvanto::Error(std::string(body))));
  KV_FUZZ_CHECK(failed.error && base::ValidUTF8(base::DumpJson(failed.result)));
  const auto [date, time] = cards::deriveDateTimeFromStart(body);
  // Broken bytes in the date are excused only when the body itself is not valid UTF-8.
  KV_FUZZ_CHECK(base::ValidUTF8(date) || !base::ValidUTF8(body));
  // Five runes fit a time such as 09:30; with seconds it would be eight and fail.
  KV_FUZZ_CHECK(base::RuneCount(time) <= 5);

  // A fixed instant keeps the wall clock out of the check, so a failing input can be replayed.
  const base::SysTime now{std::chrono::seconds(1'700'000'000)};
  static const std::set<std::string> kLevels = {"normal", "urgent", "important"};
  for (const Json& item : schedule::extractScheduleReminderItems(reply, now)) {
    KV_FUZZ_CHECK(item.size() == 11);
    KV_FUZZ_CHECK(kLevels.count(item["level"].get<std::string>()) == 1);
    KV_FUZZ_CHECK(!item["title"].get<std::string>().empty());
    KV_FUZZ_CHECK(item["raw"].is_object() && !item["raw"].empty());
    const std::string key = schedule::scheduleReminderDedupKey(item);
    // The key is empty exactly when both parts are: an empty id with a remind_at must still give a
    // key.
    KV_FUZZ_CHECK(key.empty() == (item["id"] == "" && item["remind_at"] == ""));
    KV_FUZZ_CHECK(base::ValidUTF8(base::DumpJson(item)));
  }
  return 0;
}

}  // namespace kv_fuzz_schedule_reply
