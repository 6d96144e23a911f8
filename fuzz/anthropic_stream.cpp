// What an Anthropic Messages server sends: a streamed answer (cut into reads any way), a
// single stream event and a blocking reply, each turned into what the agent sees.
#include <algorithm>

#include "base/context.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "models/anthropic.h"

namespace kv_fuzz_anthropic_stream {

namespace models = kelvanto::models;
namespace anthropic = kelvanto::models::anthropic;
using kelvanto::Status;

namespace {

struct Read {
  std::string outcome;  // error text, empty for success
  std::vector<std::string> trace;
  std::string content;
  std::vector<std::string> calls;  // id, name and parameters of each call
  int64_t input = 0, output = 0;
  bool operator==(const Read&) const = default;
};

Read ReadStream(const std::vector<std::string_view>& pieces) {
  Read out;
  models::StreamCallback on_delta = [&](const models::StreamDelta& d) {
    KV_FUZZ_CHECK(!d.Done);  // the decoder reports pieces; the provider reports the end
    out.trace.push_back(d.ToolCallStarted ? "T" : "C:" + d.Content);
  };
  anthropic::StreamDecoder decoder(kelvanto::Context::Background(), on_delta);
  Status s = kelvanto::Ok();
  for (std::string_view p : pieces) {
    s = decoder.Feed(p);
    if (!s) break;
  }
  if (s) s = decoder.Finish();
  if (!s) {
    out.outcome = "error: " + s.error().text();
    // An error event is kept for the caller, word for word.
    if (decoder.streamError()) KV_FUZZ_CHECK(decoder.streamError()->text() == s.error().text());
  }
  out.content = decoder.content();
  for (const models::ToolCall& c : decoder.toolCalls()) {
    KV_FUZZ_CHECK(c.Params.is_object() || c.Params.is_null());
    out.calls.push_back(c.ID + "\n" + c.Name + "\n" + kelvanto::base::DumpJson(c.Params));
  }
  out.input = decoder.inputTokens();
  out.output = decoder.outputTokens();
  for (int64_t n : {out.input, out.output}) KV_FUZZ_CHECK(n >= 0 && n <= models::kMaxTokenCount);
  return out;
}

}  // namespace

KV_FUZZ_TARGET(anthropic_stream) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  const Read whole = ReadStream({s});
  KV_FUZZ_CHECK(ReadStream(kelvanto::fuzz::Pieces(s)) == whole);
  if (size <= 4096) KV_FUZZ_CHECK(ReadStream(kelvanto::fuzz::Bytes(s)) == whole);
  KV_FUZZ_CHECK(std::count(whole.trace.begin(), whole.trace.end(), "T") <= 1);

  (void)anthropic::decodeStreamEvent(s);
  if (auto reply = anthropic::decodeAnthropicResponse(s)) {
    models::Response resp = anthropic::toUnifiedResponse(*reply, "http://127.0.0.1", "m");
    for (int64_t n : {resp.InputTokens, resp.OutputTokens}) KV_FUZZ_CHECK(n >= 0 && n <= models::kMaxTokenCount);
    KV_FUZZ_CHECK(resp.TokensUsed == resp.InputTokens + resp.OutputTokens);
    for (const models::ToolCall& c : resp.ToolCalls) KV_FUZZ_CHECK(c.Params.is_object() || c.Params.is_null());
  }
  return 0;
}

}  // namespace kv_fuzz_anthropic_stream
