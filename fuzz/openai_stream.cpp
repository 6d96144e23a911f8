// What an OpenAI-compatible server sends: a streamed answer (cut into reads any way) and a
// blocking answer, each turned into a Response, and an error body turned into error text.
#include "base/text.h"
#include "fuzz_check.h"
#include "models/openai.h"
#include "models/openai_client.h"

namespace kv_fuzz_openai_stream {

namespace models = kelvanto::models;
using kelvanto::Status;

namespace {

struct Read {
  // Kept apart so that an error moving from Feed to Finish under another cut counts as a
  // difference.
  std::string feed, finish;  // error texts, empty for success
  std::vector<std::string> content, reasoning;
  models::ChatResult result;
};

// The prefix keeps a failure with an empty text distinct from success.
std::string Outcome(const Status& s) { return s ? std::string() : "error: " + s.error().text(); }

// A failed Feed ends the reading and skips Finish, but the result is still taken, so whatever was
// gathered before the error is compared as well.
Read ReadStream(const std::vector<std::string_view>& pieces) {
  Read out;
  models::ChatOptions options;
  options.on_content = [&](std::string_view c) { out.content.emplace_back(c); };
  options.on_reasoning = [&](std::string_view r) { out.reasoning.emplace_back(r); };
  models::ChatStreamReader reader(options);
  Status s = kelvanto::Ok();
  for (std::string_view p : pieces) {
    s = reader.Feed(p);
    if (!s) break;
  }
  out.feed = Outcome(s);
  if (s) out.finish = Outcome(reader.Finish());
  out.result = reader.Result();
  return out;
}

void CheckSame(const Read& a, const Read& b) {
  KV_FUZZ_CHECK(a.feed == b.feed && a.finish == b.finish);
  // Compares the lists of callback pieces, not the joined text: "ab" delivered once and "a" then
  // "b" would fail, so callback boundaries must not depend on how the input was cut.
  KV_FUZZ_CHECK(a.content == b.content && a.reasoning == b.reasoning);
  // Must precede the loop, which indexes b's choices by a's count.
  KV_FUZZ_CHECK(a.result.choices.size() == b.result.choices.size());
  for (size_t i = 0; i < a.result.choices.size(); ++i) {
    const models::ChatChoice& x = a.result.choices[i];
    const models::ChatChoice& y = b.result.choices[i];
    KV_FUZZ_CHECK(x.content == y.content && x.tool_calls == y.tool_calls && x.function_call == y.function_call);
    KV_FUZZ_CHECK(x.finish_reason == y.finish_reason && x.generation_info == y.generation_info);
  }
}

void CheckResponse(const models::ChatResult& result) {
  for (bool tools_sent : {false, true}) {
    auto resp = models::toModelResponse(&result, "m", tools_sent, "http://127.0.0.1/v1");
    // A refusal is acceptable here; the limits below bind only a response that was produced.
    if (!resp) continue;
    for (int64_t n : {resp->InputTokens, resp->OutputTokens}) KV_FUZZ_CHECK(n >= 0 && n <= models::kMaxTokenCount);
    // Twice the cap leaves room for an input count and an output count that are both at their
    // maximum.
    KV_FUZZ_CHECK(resp->TokensUsed >= 0 && resp->TokensUsed <= 2 * models::kMaxTokenCount);
    for (const models::ToolCall& call : resp->ToolCalls) KV_FUZZ_CHECK(call.Params.is_object());
  }
}

}  // namespace

KV_FUZZ_TARGET(openai_stream) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  const Read whole = ReadStream({s});
  CheckSame(ReadStream(kelvanto::fuzz::Pieces(s)), whole);
  // Inputs over 4096 bytes skip this reading, so for them only the whole text and the Pieces cut
  // are compared.
  if (size <= 4096) CheckSame(ReadStream(kelvanto::fuzz::Bytes(s)), whole);
  KV_FUZZ_CHECK(whole.result.choices.size() <= 1);
  for (const models::ChatChoice& c : whole.result.choices) {
    // Indexes start at 0, so a highest index of n allows n + 1 calls.
    KV_FUZZ_CHECK(c.tool_calls.size() <= static_cast<size_t>(models::kChatMaxToolCallIndex) + 1);
  }
  // Runs even when the stream ended in an error, so a partial result must also convert within the
  // limits or be refused.
  CheckResponse(whole.result);

  // The same bytes as a blocking answer and as an error body.
  if (auto blocking = models::ParseChatResponse(s)) CheckResponse(*blocking);
  const std::string error_text = models::ChatStatusErrorText(500, s);
  // Holds with no condition on the input: a body that is not valid UTF-8 must still give valid
  // error text.
  KV_FUZZ_CHECK(kelvanto::base::ValidUTF8(error_text));
  KV_FUZZ_CHECK(error_text.size() <= 128 + models::kChatMaxErrorMessageBytes);  // status, code, cut mark
  (void)models::inspectDeepSeekV4ThinkingRequest("POST", s);
  return 0;
}

}  // namespace kv_fuzz_openai_stream
