/*
 * Turns a tool call's JSON arguments into one notifier call and reports the outcome as data, so a
 * failed notification still yields a successful Result.
 */
#include "tools/system/system_notify.h"

#include "base/json.h"

namespace kelvanto::tools::system {

namespace {

std::string StringArg(const Json& args, const char* key) {
  const Json* v = base::ExactMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

Json SystemNotifyTool::Schema() const {
  return Json{{"type", "object"},
              {"properties", {{"title", {{"type", "string"}}}, {"body", {{"type", "string"}}}}},
              {"required", Json::array({"title", "body"})}};
}

Result<Json> SystemNotifyTool::Execute(const Context&, const Json& args) const {
  std::string title = StringArg(args, "title");
  std::string body = StringArg(args, "body");
  // The pointer is tested before it is used, so a null notifier_ takes the same error path as a
  // failed Notify.
  Status sent = notifier_ ? notifier_->Notify(title, body) : Err("no notification service");
  Json result{{"sent", sent.has_value()}, {"title", title}, {"body", body}};
  if (!sent) result["error"] = sent.error().text();
  return result;
}

}  // namespace kelvanto::tools::system
