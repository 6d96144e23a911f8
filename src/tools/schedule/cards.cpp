/*
 * Turns the reply or error of one schedule action into display cards and the tool's result object.
 * wrapAction takes a finished outcome: on success scheduleResultParts picks a group card for
 * list-like actions, a single card for actions on one schedule, or null. Both card kinds take
 * their payload from schedulePayloadFromMap, which accepts several key spellings and asks
 * deriveDateTimeFromStart for a missing date or time. A failure skips that path and gives a
 * conflict card or an empty array. No state is kept between calls.
 */
#include "tools/schedule/cards.h"

#include <initializer_list>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "cloud/values.h"

namespace kelvanto::tools::schedule {

namespace {

// The first non-blank of the keys, each printed in its default form and trimmed; a JSON
// null counts as blank, never as a printed placeholder.
std::string FirstNonEmpty(const Json& src, std::initializer_list<std::string_view> keys) {
  return cloud::FirstText(src, keys);
}

Json AssistantMeta() { return Json{{"source", "assistant_result"}, {"readonly", true}}; }

Json SingleCard(std::string_view action, Json payload) {
  Json card = Json::object();
  card["type"] = "schedule_card";
  // Only "get" is renamed; "update", for example, stays "update".
  card["action"] = action == "get" ? std::string("view") : std::string(action);
  card["payload"] = std::move(payload);
  card["meta"] = Json{{"source", "assistant_result"}, {"result", "success"}};
  return card;
}

Json GroupCard(const std::vector<Json>& schedules) {
  Json items = Json::array();
  for (const Json& s : schedules) {
    Json item = Json::object();
    item["action"] = "view";
    // An object without any known field still becomes an item here, with an empty payload, whereas
    // a single card is dropped in that case.
    item["payload"] = schedulePayloadFromMap(s);
    item["meta"] = AssistantMeta();
    items.push_back(std::move(item));
  }
  Json card = Json::object();
  card["type"] = "schedule_card_group";
  card["action"] = "view";
  card["items"] = std::move(items);
  card["meta"] = AssistantMeta();
  return card;
}

Json ConflictCard(const std::string& error) {
  Json card = Json::object();
  card["type"] = "schedule_card";
  card["action"] = "conflict";
  card["meta"] = Json{{"source", "assistant_result"}, {"result", "failed"}, {"error", error}};
  return card;
}

bool IsConflict(const std::string& error) {
  // Lower-casing serves the English word, so "Schedule CONFLICT" matches; the Chinese word has no
  // case and is sought in the text as it came.
  return base::ToLower(error).find("conflict") != std::string::npos || error.find("冲突") != std::string::npos;
}

}  // namespace

std::pair<std::string, std::string> deriveDateTimeFromStart(std::string_view start_in) {
  const std::string_view start = base::TrimSpace(start_in);
  if (start.empty()) return {};
  // The parse is only a check that the text has the fixed layout the two cuts below rely on; its
  // value is not used.
  if (base::ParseRFC3339(start)) {
    // The text is "YYYY-MM-DDTHH:MM:SS…" with its own offset: the date and clock as written.
    return {std::string(start.substr(0, 10)), std::string(start.substr(11, 5))};
  }
  // Every "T" becomes a blank, then the text splits at runs of white space.
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 0; i < start.size();) {
    size_t width = 1;
    // Decoding whole characters keeps a multi-byte one intact when it is copied, and width also
    // moves the loop on.
    const char32_t r = base::DecodeRune(start, i, &width);
    if (r == U'T' || base::IsSpaceRune(r)) {
      // Skipping empty fields makes a run of separators count as one, so two tabs between date and
      // time do no harm.
      if (!field.empty()) fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is emptied before the next field.
      field.clear();
    } else {
      field.append(start.substr(i, width));
    }
    i += width;
  }
  if (!field.empty()) fields.push_back(std::move(field));
  // Text made of separators alone, such as "T T", passes the blank check above but leaves no field
  // to index.
  if (fields.empty()) return {};
  std::string time = fields.size() > 1 ? fields[1] : std::string();
  time = base::TruncateRunes(time, 5);
  return {fields[0], time};
}

Json schedulePayloadFromMap(const Json& src) {
  Json out = Json::object();
  if (!src.is_object() || src.empty()) return out;
  std::string status = FirstNonEmpty(src, {"status"});
  // An explicit status wins; the flag is compared as lower-cased text, so "TRUE" counts, and a
  // false flag gives no status at all.
  if (status.empty() && base::ToLower(FirstNonEmpty(src, {"is_completed"})) == "true") status = "completed";
  std::string date = FirstNonEmpty(src, {"date"});
  std::string time = FirstNonEmpty(src, {"time"});
  // Each half is filled on its own: date "2026-01-01" with startAt "2026-05-04 9:05" gives
  // "2026-01-01" and "9:05".
  if (date.empty() || time.empty()) {
    auto [d, t] = deriveDateTimeFromStart(FirstNonEmpty(src, {"start_time", "startTime", "start_at", "startAt"}));
    if (date.empty()) date = d;
    if (time.empty()) time = t;
  }
  // Keys are listed in order of preference, and values end up as text: version 3 becomes "3".
  const std::pair<const char*, std::string> fields[] = {
      {"schedule_id", FirstNonEmpty(src, {"id", "schedule_id", "scheduleId"})},
      {"title", FirstNonEmpty(src, {"title", "name"})},
      {"date", date},
      {"time", time},
      {"priority", FirstNonEmpty(src, {"priority"})},
      {"status", status},
      {"note", FirstNonEmpty(src, {"description", "note", "content"})},
      {"version", FirstNonEmpty(src, {"version", "updated_at"})},
      {"updated_at", FirstNonEmpty(src, {"updated_at", "updatedAt"})},
  };
  for (const auto& [key, value] : fields) {
    if (!base::IsBlank(value)) out[key] = value;
  }
  return out;
}

Json schedulePayloadFromAny(const Json& data) {
  if (!data.is_object()) return Json::object();
  // An "item" object is final even when it is empty; the outer fields are then not consulted.
  if (const Json* item = cloud::Member(data, "item"); item && item->is_object()) return schedulePayloadFromMap(*item);
  if (const Json* s = cloud::Member(data, "schedule"); s && s->is_object()) return schedulePayloadFromMap(*s);
  return schedulePayloadFromMap(data);
}

std::vector<Json> collectScheduleItems(const Json& data) {
  std::vector<Json> out;
  if (!data.is_object()) return out;
  for (std::string_view key : {"items", "list", "records", "data"}) {
    const Json* v = cloud::Member(data, key);
    if (!v || !v->is_array()) continue;
    for (const Json& e : *v) {
      if (e.is_object()) out.push_back(e);
    }
    // Returning at the first key that gave objects keeps lists under different keys from being
    // merged.
    if (!out.empty()) return out;
  }
  return out;
}

Json scheduleResultParts(std::string_view action_in, const Json& data) {
  const std::string_view action = base::TrimSpace(action_in);
  if (action == "list" || action == "reminders" || action == "shared_list") {
    std::vector<Json> schedules = collectScheduleItems(data);
    if (schedules.empty()) return nullptr;
    return Json::array({GroupCard(schedules)});
  }
  if (action == "get" || action == "create" || action == "update" || action == "delete" || action == "complete" ||
      action == "reopen") {
    Json payload = schedulePayloadFromAny(data);
    if (payload.empty()) return nullptr;
    return Json::array({SingleCard(action, std::move(payload))});
  }
  return nullptr;
}

Wrapped wrapAction(std::string_view action, const Result<Json>& outcome) {
  Json result = Json::object();
  if (!outcome) {
    const std::string text = outcome.error().text();
    result["ok"] = false;
    result["action"] = action;
    result["error"] = text;
    // On failure the parts are an array, possibly empty, while a success without cards has null.
    result["parts"] = IsConflict(text) ? Json::array({ConflictCard(text)}) : Json::array();
    return {std::move(result), outcome.error()};
  }
  result["ok"] = true;
  result["action"] = action;
  result["data"] = *outcome;
  result["parts"] = scheduleResultParts(action, *outcome);
  return {std::move(result), std::nullopt};
}

}  // namespace kelvanto::tools::schedule
