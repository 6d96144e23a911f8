// One line or message from an MCP server: the JSON-RPC decoding every transport does (one
// message or a batch of them), and the decoding of "tools/list" and "tools/call" results when
// the input is such a result.
#include "base/json.h"
#include "fuzz_check.h"
#include "jsonrpc/message.h"
#include "mcp/transport.h"

namespace kv_fuzz_mcp_jsonrpc {

namespace jsonrpc = kelvanto::jsonrpc;
namespace mcp = kelvanto::mcp;

KV_FUZZ_TARGET(mcp_jsonrpc) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  if (auto msg = jsonrpc::DecodeMessage(s)) {
    auto result = jsonrpc::ReplyResult(jsonrpc::Message(*msg));
    KV_FUZZ_CHECK(bool(result) == !msg->error);
    if (!result) KV_FUZZ_CHECK(result.error().text().starts_with("JSON-RPC error "));
    // A request we would send survives its own decoding.
    if (msg->method) {
      auto again = jsonrpc::DecodeMessage(jsonrpc::EncodeRequest(msg->id, *msg->method, msg->params ? &*msg->params : nullptr));
      KV_FUZZ_CHECK(again && again->id == msg->id && again->method == msg->method);
    }
    // A request of the server is never a reply, and its answer is one, to the same id.
    if (jsonrpc::IsRequest(*msg)) {
      KV_FUZZ_CHECK(!jsonrpc::IsReply(*msg));
      auto answer = kelvanto::base::ParseJson(mcp::AnswerServerRequest(*msg));
      KV_FUZZ_CHECK(answer && answer->is_object() && !answer->contains("method"));
      if (msg->id) {
        auto back = jsonrpc::DecodeMessage(mcp::AnswerServerRequest(*msg));
        KV_FUZZ_CHECK(back && jsonrpc::IsReply(*back) && back->id == msg->id);
      } else {
        KV_FUZZ_CHECK((*answer)["id"] == *msg->text_id);
      }
    }
  }

  // A batch: each member once; a member that names a method answers no call, and a decoded
  // reply is known by its own id.
  size_t members = 0;
  const bool batch = bool(jsonrpc::DecodeBatch(s, [&](kelvanto::Result<jsonrpc::Message> m, std::optional<int64_t> id) {
    ++members;
    if (m && m->method) KV_FUZZ_CHECK(!id);
    if (m && !m->method) KV_FUZZ_CHECK(id == m->id);
  }));
  if (jsonrpc::DecodeMessage(s)) KV_FUZZ_CHECK(batch && members == 1);
  // What is found for a call is a reply to that very call.
  auto found = mcp::FindReply(s, 1, [](const jsonrpc::Message& m) { KV_FUZZ_CHECK(jsonrpc::IsRequest(m)); });
  if (found && *found) KV_FUZZ_CHECK(jsonrpc::IsReply(**found) && (*found)->id == 1);

  const std::string quoted = mcp::TruncateLine(s);
  KV_FUZZ_CHECK(quoted.size() <= 4096 + std::string_view("...[truncated]").size());

  auto json = kelvanto::base::ParseJson(s, 512);
  if (!json) return 0;
  if (auto tools = mcp::DecodeToolList(&*json)) {
    for (const mcp::ToolSchema& t : *tools) KV_FUZZ_CHECK(!t.inputSchema || !t.inputSchema->is_null());
  }
  auto out = mcp::DecodeToolResult(&*json);
  if (!out) {
    // Only a result that says so is a failure.
    KV_FUZZ_CHECK(json->is_object() && json->value("isError", false) == true);
    KV_FUZZ_CHECK(out.error().text().starts_with("tool error: ") || out.error().text() == "tool returned error");
  }
  return 0;
}

}  // namespace kv_fuzz_mcp_jsonrpc
