#include "rpc/frames.h"

namespace kelvanto::rpc {

std::string ReplyFrame(const base::Json& id, const Result<base::Json>& outcome) {
  base::Json reply = base::Json::object();
  reply["id"] = id;
  if (outcome)
    reply["result"] = *outcome;
  else
    reply["error"] = outcome.error().text();
  return base::DumpJson(reply);
}

std::string EventFrame(std::string_view event, const base::Json& payload) {
  base::Json frame = base::Json::object();
  frame["event"] = std::string(event);
  frame["payload"] = payload;
  return base::DumpJson(frame);
}

}  // namespace kelvanto::rpc
