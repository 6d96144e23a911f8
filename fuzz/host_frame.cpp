// The headless host's WebSocket frames and request targets, as a client sends them.
#include "base/json.h"
#include "base/text.h"
#include "bridge/host_protocol.h"
#include "rpc/frames.h"
#include "fuzz_check.h"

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
  if (id && (id->is_number() || id->is_string())) KV_FUZZ_CHECK((*reply)["id"] == *id);
  const Json* method = base::ExactMember(*call, "method");
  const Json* args = base::ExactMember(*call, "args");
  if (reply->contains("result")) {
    KV_FUZZ_CHECK(method && *method == "Echo");
    KV_FUZZ_CHECK((*reply)["result"] == (args && !args->is_null() ? *args : Json::array()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);
  CheckReply(s);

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
