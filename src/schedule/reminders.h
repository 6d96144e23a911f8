#pragma once
// Due reminders as the page sees them: the items read out of a cloud reminders reply, each
// normalised to one flat record, the key under which a reminder counts as announced, and the
// set of announced keys that forgets a key 72 hours after it was first announced.
//
// Pure functions, and a set that is not locked: its owner guards it.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"

namespace kelvanto::schedule {

using base::Json;

inline constexpr std::string_view kDefaultReminderTitle = "日程提醒";
inline constexpr std::chrono::hours kReminderSeenFor{72};

// One reminder object of the cloud as the page's record: "id", "schedule_id", "type",
// "level", "title", "content", "status", "sent_at" (`sent_at`, local RFC 3339), "remind_at",
// "start_time", "raw".
Json normalizeScheduleReminderItem(const Json& reminder, base::SysTime sent_at);

// The reminders of a reply: an array's non-empty objects; else the array under "list",
// "items", "data"."list" or "data"."items"; else a non-empty object as one reminder.
std::vector<Json> extractScheduleReminderItems(const Json& reply, base::SysTime sent_at);

// "schedule_id" (else "id"), "|", "remind_at"; empty when both the identifier and
// "remind_at" are empty (such an item is never announced on its own).
std::string scheduleReminderDedupKey(const Json& item);

// Announced reminder keys with the time each was first announced.
class ReminderSeen {
 public:
  // Records the key at `now` and returns true when it was not yet recorded.
  bool MarkIfNew(const std::string& key, base::SysTime now);
  // Forgets every key recorded more than 72 hours before `now`.
  void Prune(base::SysTime now);
  size_t Size() const { return seen_.size(); }

 private:
  std::map<std::string, base::SysTime> seen_;
};

}  // namespace kelvanto::schedule
