/*
 * Turns a decoded cloud reply into flat reminder records and remembers which reminders were
 * announced. The extraction picks the array or object to read and passes its usable elements
 * through the normaliser. The dedup key is built from the resulting record, and ReminderSeen keeps
 * such keys with a time.
 */
#include "schedule/reminders.h"

#include "base/json.h"
#include "base/text.h"
#include "cloud/values.h"

namespace kelvanto::schedule {

namespace {

std::string Text(const Json& obj, std::string_view key) { return cloud::stringFromAny(cloud::Member(obj, key)); }

// "priority" is consulted only when "remind_level" is empty, not when it is unknown: "high" with
// priority "urgent" gives "normal".
std::string Level(const Json& reminder) {
  std::string level = Text(reminder, "remind_level");
  if (level.empty()) level = Text(reminder, "priority");
  level = base::ToLower(level);
  if (level == "normal" || level == "urgent" || level == "important") return level;
  return "normal";
}

const Json* ArrayMember(const Json& obj, std::string_view key) {
  const Json* v = cloud::Member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

void AppendObjects(const Json& array, base::SysTime sent_at, std::vector<Json>& out) {
  for (const Json& e : array) {
    if (e.is_object() && !e.empty()) out.push_back(normalizeScheduleReminderItem(e, sent_at));
  }
}

}  // namespace

Json normalizeScheduleReminderItem(const Json& reminder, base::SysTime sent_at) {
  const std::string id = Text(reminder, "id");
  std::string title = Text(reminder, "title");
  if (title.empty()) title = std::string(kDefaultReminderTitle);
  std::string content = Text(reminder, "description");
  if (content.empty()) content = Text(reminder, "note");
  // The title already has its default here, so the content can't end up empty.
  if (content.empty()) content = title;
  Json item = Json::object();
  item["id"] = id;
  item["schedule_id"] = id;
  item["type"] = "reminder";
  item["level"] = Level(reminder);
  item["title"] = title;
  item["content"] = content;
  item["status"] = "unread";
  item["sent_at"] = base::FormatRFC3339Local(sent_at);
  item["remind_at"] = Text(reminder, "remind_at");
  item["start_time"] = Text(reminder, "start_time");
  item["raw"] = reminder;
  return item;
}

std::vector<Json> extractScheduleReminderItems(const Json& reply, base::SysTime sent_at) {
  std::vector<Json> out;
  if (reply.is_array()) {
    AppendObjects(reply, sent_at, out);
    return out;
  }
  if (!reply.is_object() || reply.empty()) return out;
  // An empty array counts as found and gives no reminders; testing for emptiness instead would
  // turn the wrapper object itself into a reminder.
  const Json* list = ArrayMember(reply, "list");
  if (!list) list = ArrayMember(reply, "items");
  if (!list) {
    if (const Json* data = cloud::Member(reply, "data"); data && data->is_object()) {
      list = ArrayMember(*data, "list");
      if (!list) list = ArrayMember(*data, "items");
    }
  }
  if (list) {
    AppendObjects(*list, sent_at, out);
  } else {
    out.push_back(normalizeScheduleReminderItem(reply, sent_at));
  }
  return out;
}

std::string scheduleReminderDedupKey(const Json& item) {
  std::string id = Text(item, "schedule_id");
  if (id.empty()) id = Text(item, "id");
  const std::string remind_at = Text(item, "remind_at");
  if (id.empty() && remind_at.empty()) return "";
  // A new "remind_at" gives a new key, so a rescheduled reminder counts as not yet announced.
  return id + "|" + remind_at;
}

bool ReminderSeen::MarkIfNew(const std::string& key, base::SysTime now) {
  // emplace leaves an existing entry alone, so a repeat doesn't extend the 72 hours.
  return seen_.emplace(key, now).second;
}

void ReminderSeen::Prune(base::SysTime now) {
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > kReminderSeenFor; });
}

}  // namespace kelvanto::schedule
