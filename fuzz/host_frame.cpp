// The page's call frames, as the window (rpc::ParseCallFrame) and the headless host
// (HandleCallFrame over its WebSocket) both read them, and the host's request targets.
#include "base/json.h"
#include "base/text.h"
#include "bridge/host_protocol.h"
#include "rpc/frames.h"
#include "fuzz_check.h"

namespace kv_fuzz_host_frame {

namespace base = kelvanto::base;
namespace bridge = kelvanto::bridge;
namespace rpc = kelvanto::rpc;
using base::Json;

namespace {

const kelvanto::rpc::Bindings& Table() {
  static const auto* table = [] {
    auto* b = new kelvanto::rpc::Bindings();
    b->Bind("Echo", [](const kelvanto::Context&, const Json& args) -> kelvanto::Result<Json> { return args; });
    b->Bind("Fail", [](const kelvanto::Context&, const Json&) -> kelvanto::Result<Json> {
      return kelvanto::Err("save config: disk full");
    });
    return b;
  }();
  return *table;
}

void CheckReply(std::string_view frame) {
  const std::string reply_text = bridge::HandleCallFrame(Table(), frame);
  KV_FUZZ_CHECK(base::ValidUTF8(reply_text));
  auto reply = base::ParseJson(reply_text);
  KV_FUZZ_CHECK(reply && reply->is_object() && reply->contains("id"));
  KV_FUZZ_CHECK(reply->contains("result") != reply->contains("error"));
  if (reply->contains("error")) KV_FUZZ_CHECK((*reply)["error"].is_string());

  // What the host understood of the frame must match what a JSON reader sees in it.
  auto call = base::ParseJson(frame, base::kMaxInputDepth);
  if (!call || !call->is_object()) {
    KV_FUZZ_CHECK((*reply)["id"].is_null() && reply->contains("error"));
    return;
  }
  const Json* id = base::ExactMember(*call, "id");
  const bool id_ok = id && id->is_number_integer() &&
                     (id->is_number_unsigned() ? id->get<uint64_t>() - 1 < uint64_t{INT64_MAX}
                                               : id->get<int64_t>() > 0);
  KV_FUZZ_CHECK(id_ok ? (*reply)["id"] == *id : (*reply)["id"].is_null());
  const Json* method = base::ExactMember(*call, "method");
  const Json* args = base::ExactMember(*call, "args");
  if (reply->contains("result")) {
    KV_FUZZ_CHECK(id_ok && method && *method == "Echo");
    KV_FUZZ_CHECK((*reply)["result"] == (args && !args->is_null() ? *args : Json::array()));
  }
}

// The window's reading of the same frame: one decoder, so it agrees with the host's reply.
void CheckCall(std::string_view frame) {
  int64_t id = -1;
  auto call = rpc::ParseCallFrame(frame, &id);
  KV_FUZZ_CHECK(id >= 0);
  auto reply = base::ParseJson(bridge::HandleCallFrame(Table(), frame));
  KV_FUZZ_CHECK(reply.has_value());
  KV_FUZZ_CHECK(id > 0 ? (*reply)["id"] == id : (*reply)["id"].is_null());
  if (!call) {
    KV_FUZZ_CHECK(call.error().text().starts_with("invalid frame: "));
    // The reply is valid UTF-8: the error text quotes the frame, its bad bytes cleaned.
    KV_FUZZ_CHECK((*reply)["error"] == base::ToValidUTF8(call.error().text()));
    return;
  }
  KV_FUZZ_CHECK(call->id == id && id > 0);
  KV_FUZZ_CHECK(!call->method.empty());
  const auto msg = base::ParseJson(frame, base::kMaxInputDepth);
  KV_FUZZ_CHECK(msg && msg->is_object());
  const Json* method = base::ExactMember(*msg, "method");
  KV_FUZZ_CHECK(method && *method == call->method);
}

}  // namespace

KV_FUZZ_TARGET(host_frame) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  CheckReply(s);
  CheckCall(s);

  const bridge::Target target = bridge::ParseTarget(s);
  KV_FUZZ_CHECK(s.starts_with(target.path));
  KV_FUZZ_CHECK(target.path.find('?') == std::string::npos);
  KV_FUZZ_CHECK(target.has_token || target.token.empty());
  KV_FUZZ_CHECK(!target.has_token || s.find("token") != std::string_view::npos);

  const bridge::AccessPolicy policy(8123, "0123456789abcdef");
  if (policy.HostAllowed(s)) KV_FUZZ_CHECK(s == "127.0.0.1:8123" || base::EqualFold(s, "localhost:8123"));
  if (policy.OriginAllowed(s, true)) KV_FUZZ_CHECK(s == "http://127.0.0.1:8123" || s == "http://localhost:8123");
  KV_FUZZ_CHECK(policy.TokenMatches(s) == (s == "0123456789abcdef"));

  // Any text as an event name and as its payload still gives a frame a client can read.
  auto event = base::ParseJson(rpc::EventFrame(s, Json(std::string(s))));
  KV_FUZZ_CHECK(event && (*event)["event"] == base::ToValidUTF8(s) && (*event)["payload"] == base::ToValidUTF8(s));
  return 0;
}

}  // namespace kv_fuzz_host_frame
