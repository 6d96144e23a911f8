#pragma once
// The schedule cards that a "schedule" tool result carries beside the cloud's data, in the
// shape of the message parts "schedule_card" and "schedule_card_group", and the wrapping of
// an action's outcome into the tool's result object.
//
// Pure functions over untrusted cloud replies: safe from any thread, never throw. Include it
// in .cpp files only (it pulls the JSON header).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelvanto::tools::schedule {

using base::Json;

// The card payload of one schedule: up to nine non-blank text fields ("schedule_id",
// "title", "date", "time", "priority", "status", "note", "version", "updated_at"); an empty
// object when the source is no object or gives nothing.
Json schedulePayloadFromMap(const Json& source);
// The payload of a single-schedule reply: its "item" object, else its "schedule" object,
// else the reply itself.
Json schedulePayloadFromAny(const Json& data);
// The schedules of a list reply: the objects of the first of "items", "list", "records",
// "data" that is an array holding at least one object.
std::vector<Json> collectScheduleItems(const Json& data);
// Date "YYYY-MM-DD" and time "HH:MM" of a start: an RFC 3339 time in its own offset, else
// the text split at "T" and blanks (the time cut to five characters).
std::pair<std::string, std::string> deriveDateTimeFromStart(std::string_view start);

// The cards of a successful action's data: a JSON array, or null when there are none.
Json scheduleResultParts(std::string_view action, const Json& data);

// What an action's outcome becomes: the result object, and the error when it failed (the
// failure object then holds "ok" false, the error text and the conflict card or no parts).
struct Wrapped {
  Json result;
  std::optional<Error> error;
};
Wrapped wrapAction(std::string_view action, const Result<Json>& outcome);

}  // namespace kelvanto::tools::schedule
