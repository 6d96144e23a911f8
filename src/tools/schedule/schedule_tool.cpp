/*
 * Offers the schedule actions as one tool with a JSON schema and routes each call by its action
 * name to the cloud service or a reminder hook. Execute checks the action and the service first,
 * reads the other arguments leniently, and gathers the reply or failure of the chosen branch in
 * one outcome. That outcome passes through wrapAction, which adds the cards; a failure leaves as a
 * plain error. The tool holds only the dependencies given at construction, so calls leave nothing
 * behind in it.
 */
#include "tools/schedule/schedule_tool.h"

#include <cmath>
#include <limits>

#include "base/json.h"
#include "cloud/values.h"
#include "tools/schedule/cards.h"

namespace kelvanto::tools::schedule {

namespace {

// The needs of each action are spelled out in prose because the schema marks only "action" as
// required. A change to the arguments Execute reads has to be repeated here and in
// kActionDescription.
constexpr const char* kDescription =
    "Manage schedules and reminders: create, list, update, complete, share, and reminder polling controls. "
    "Required parameters depend on action: get/update/delete/complete/reopen/share/unshare need id; "
    "create/update/share need payload; unshare also needs user_id; list/shared_list can use query; "
    "start_reminder_job can use interval.";

constexpr const char* kActionDescription =
    "Operation name for schedule management. Required parameters by action: "
    "get/update/delete/complete/reopen/share/unshare require id; create/update/share require payload; "
    "unshare requires user_id; list/shared_list may pass query; start_reminder_job may pass interval.";

// A value printed and trimmed; absent or null is empty, so {"id": null} is no identifier.
std::string StringFromMap(const Json& args, std::string_view key) {
  return cloud::stringFromAny(cloud::Member(args, key));
}

// An object argument; anything else counts as an empty object.
Json ObjectFromMap(const Json& args, std::string_view key) {
  const Json* v = cloud::Member(args, key);
  // The result is a copy, so the caller's arguments stay untouched. A query given as the string
  // "page=3" becomes {}, which lists without a filter.
  return v && v->is_object() ? *v : Json::object();
}

Json Str(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

Json PayloadSchema() {
  Json props = Json::object();
  props["id"] = Str("Schedule UUID in update payload.");
  props["title"] = Str("Schedule title.");
  props["description"] = Str("Schedule description.");
  props["start_time"] = Str("RFC3339 datetime.");
  props["end_time"] = Str("RFC3339 datetime.");
  props["all_day"] = Json{{"type", "boolean"}, {"description", "All-day schedule flag."}};
  props["priority"] = Json{{"type", "string"}, {"enum", {"low", "normal", "high", "urgent"}}};
  props["category"] = Json{{"type", "string"}};
  props["location"] = Json{{"type", "string"}};
  props["remind_at"] = Str("RFC3339 datetime.");
  props["remind_level"] = Json{{"type", "string"}, {"enum", {"normal", "important", "urgent"}}};
  props["user_id"] = Str("Target user UUID for share action.");
  props["permission"] = Json{{"type", "string"}, {"enum", {"view", "edit"}}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["description"] = "Action payload. For create/update/share actions.";
  // Fields not named above are allowed, and Execute hands the payload object to the service whole.
  schema["additionalProperties"] = true;
  schema["properties"] = std::move(props);
  return schema;
}

Json QuerySchema() {
  Json props = Json::object();
  props["page"] = Json{{"type", "integer"}, {"minimum", 1}, {"default", 1}};
  props["page_size"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 20}};
  props["status"] = Json{{"type", "string"}, {"enum", {"pending", "completed"}}};
  props["start_date"] = Str("YYYY-MM-DD");
  props["end_date"] = Str("YYYY-MM-DD");
  props["category"] = Json{{"type", "string"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["description"] = "List filter query for list/shared_list.";
  // Unlike the payload, the query is closed: the schema admits just the filters named above.
  schema["additionalProperties"] = false;
  schema["properties"] = std::move(props);
  return schema;
}

}  // namespace

int64_t ReminderIntervalArg(const Json& args) {
  const Json* v = cloud::Member(args, "interval");
  // The type decides, not the content: the string "30" and the value true both give 60.
  if (!v || !v->is_number()) return 60;
  if (v->is_number_float()) {
    // Truncation drops the fraction toward zero, so 30.7 gives 30 and -2.5 gives -2.
    const double d = std::trunc(v->get<double>());
    // Out of range or NaN cannot be an interval: the job's default then applies.
    if (!(d > -9.2e18 && d < 9.2e18)) return 60;
    return static_cast<int64_t>(d);
  }
  return cloud::intFromAny(v);
}

std::string ScheduleTool::Description() const { return kDescription; }

Json ScheduleTool::Schema() const {
  Json props = Json::object();
  // These names must match the branches in Execute: one listed only here would be offered to the
  // model and then refused as unknown.
  props["action"] = Json{{"type", "string"},
                         {"enum",
                          {"create", "list", "get", "update", "delete", "complete", "reopen", "share", "unshare",
                           "shared_list", "reminders", "start_reminder_job", "stop_reminder_job"}},
                         {"description", kActionDescription}};
  props["id"] = Str("Schedule UUID for get/update/delete/complete/reopen/share/unshare.");
  props["user_id"] = Str("Target user UUID for unshare.");
  props["query"] = QuerySchema();
  props["payload"] = PayloadSchema();
  // The default has to agree with the 60 that ReminderIntervalArg returns when no interval is
  // given.
  props["interval"] = Json{{"type", "integer"},
                           {"description", "Polling interval seconds for start_reminder_job."},
                           {"minimum", 10},
                           {"default", 60}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"action"});
  return schema;
}

Result<Json> ScheduleTool::Execute(const Context& ctx, const Json& args) const {
  // Surrounding blanks are removed but case is kept, so " get " works and "Complete" is refused as
  // unknown.
  const std::string action = StringFromMap(args, "action");
  if (action.empty()) return Err("action is required");
  const auto& svc = deps_.service;
  // This comes before the dispatch, so even the reminder actions, which never call the service,
  // need it to be initialised.
  if (!svc.Initialized()) return Err("schedule service is not initialized");

  // The null value is only a start; each branch below either assigns the outcome or returns.
  Result<Json> outcome = Json();
  if (action == "get") {
    // The identifier is passed on as text, so the number 7 becomes "7". An absent one arrives as
    // an empty string, which the service answers with its own error.
    outcome = svc.Get(ctx, StringFromMap(args, "id"));
  } else if (action == "list") {
    outcome = svc.List(ctx, kelvanto::schedule::QueryFromMap(ObjectFromMap(args, "query")));
  } else if (action == "create") {
    outcome = svc.Create(ctx, ObjectFromMap(args, "payload"));
  } else if (action == "update") {
    outcome = svc.Update(ctx, StringFromMap(args, "id"), ObjectFromMap(args, "payload"));
  } else if (action == "delete") {
    outcome = svc.Delete(ctx, StringFromMap(args, "id"));
  } else if (action == "complete") {
    outcome = svc.Complete(ctx, StringFromMap(args, "id"));
  } else if (action == "reopen") {
    outcome = svc.Reopen(ctx, StringFromMap(args, "id"));
  } else if (action == "share") {
    outcome = svc.Share(ctx, StringFromMap(args, "id"), ObjectFromMap(args, "payload"));
  } else if (action == "unshare") {
    outcome = svc.Unshare(ctx, StringFromMap(args, "id"), StringFromMap(args, "user_id"));
  } else if (action == "shared_list") {
    outcome = svc.SharedList(ctx, kelvanto::schedule::QueryFromMap(ObjectFromMap(args, "query")));
  } else if (action == "reminders") {
    outcome = svc.Reminders(ctx);
  } else if (action == "start_reminder_job") {
    // Calling an empty std::function would throw, so an absent hook is turned into an error first.
    if (!deps_.start_reminder_job) return Err("start reminder job is not available");
    const int64_t interval = ReminderIntervalArg(args);
    if (auto started = deps_.start_reminder_job(interval); !started) {
      // The hook's error is stored instead of returned, so it takes the same way out as a cloud
      // error.
      outcome = std::unexpected(started.error());
    } else {
      // The interval reported is the value handed to the hook, after defaulting and truncation.
      outcome = Json{{"interval", interval}, {"status", "started"}};
    }
  } else if (action == "stop_reminder_job") {
    if (!deps_.stop_reminder_job) return Err("stop reminder job is not available");
    if (auto stopped = deps_.stop_reminder_job(); !stopped) {
      outcome = std::unexpected(stopped.error());
    } else {
      outcome = Json{{"status", "stopped"}};
    }
  } else {
    // An unknown name returns at once, with no request sent and no result object built.
    return Err("unknown schedule action: {}", action);
  }
  Wrapped wrapped = wrapAction(action, outcome);
  // The error takes precedence, and the failure object built beside it is discarded.
  if (wrapped.error) return std::unexpected(*wrapped.error);
  // The result is a member of a local, which a plain return would copy; the explicit move avoids
  // duplicating the whole reply.
  return std::move(wrapped.result);
}

}  // namespace kelvanto::tools::schedule
