// The Anthropic back-end against a loopback fake of the Messages API that speaks the real
// wire format and refuses requests the API would refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "models/anthropic.h"
#include "models/delta_recorder_test_util.h"
#include "tests/support/fake_anthropic_server.h"
#include "tests/support/fake_http_server.h"

namespace kelvanto::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using kelvanto::testing::AnthropicFakeBlock;
using kelvanto::testing::AnthropicFakeReply;
using kelvanto::testing::FakeAnthropicServer;

constexpr const char* kAnthropicKey = "sk-ant-test";

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A turn in the middle of a conversation: a tool was called and answered, tools are offered.
Request TurnRequest() {
  Request req;
  req.SystemPrompt = "You are helpful.";
  Message call = Msg("assistant", "");
  call.ToolCalls = {ToolCall{"toolu_0", "list_dir", Json{{"path", "."}}}};
  Message result = Msg("tool", "a.txt\nb.txt");
  result.ToolCallID = "toolu_0";
  req.Messages = {Msg("user", "读一下 a.txt"), call, result};
  req.Tools = {Json{{"type", "function"},
                    {"function", Json{{"name", "read_file"},
                                      {"description", "Read a file"},
                                      {"parameters", Json{{"type", "object"},
                                                          {"properties", Json{{"path", Json{{"type", "string"}}}}}}}}}}};
  req.Temperature = 0.7;
  req.MaxTokens = 50;
  return req;
}

AnthropicFakeReply MixedReply() {
  return AnthropicFakeReply::Blocks(
      {AnthropicFakeBlock::Thinking({"先想", "一想"}), AnthropicFakeBlock::Text({"你好，", "世界 ", "and more"}),
       AnthropicFakeBlock::ToolUse("toolu_1", "read_file", {"", "{\"pa", "th\": \"目录/文件", ".txt\", \"n\": [1, ", "2]}"}),
       AnthropicFakeBlock::ToolUse("toolu_2", "read_file", {"{\"path\"", ": \"b.txt\"}"})},
      25, 42);
}

using Recorder = testutil::DeltaRecorder;

class AnthropicWireTest : public ::testing::Test {
 protected:
  FakeAnthropicServer fake{kAnthropicKey};
  std::shared_ptr<AnthropicProvider> provider = NewAnthropicProvider(kAnthropicKey, fake.BaseURL() + "/", "claude-test");
  Context ctx = Context::Background();
};

TEST_F(AnthropicWireTest, StreamedTurn) {
  fake.Push(MixedReply());
  Recorder rec;
  auto resp = provider->CallStream(ctx, TurnRequest(), rec.callback());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(fake.problems(), IsEmpty());

  EXPECT_THAT(rec.trace(), ElementsAre("C:你好，", "C:世界 ", "C:and more", "T", "D:2"));
  const auto& final_calls = rec.deltas.back().ToolCalls;
  ASSERT_EQ(final_calls.size(), 2u);
  EXPECT_EQ(final_calls[0].ID, "toolu_1");
  EXPECT_EQ(final_calls[0].Params, Json::parse(R"({"path":"目录/文件.txt","n":[1,2]})"));
  EXPECT_EQ(final_calls[1].Params, (Json{{"path", "b.txt"}}));

  EXPECT_EQ(resp->Content, "你好，世界 and more");
  EXPECT_TRUE(resp->ReasoningContent.empty());
  ASSERT_EQ(resp->ToolCalls.size(), 2u);
  EXPECT_EQ(resp->ToolCalls[1].ID, "toolu_2");
  EXPECT_EQ(resp->InputTokens, 25);
  EXPECT_EQ(resp->OutputTokens, 42);
  EXPECT_EQ(resp->TokensUsed, 67);
  EXPECT_EQ(resp->Model, "claude-test");
  EXPECT_EQ(resp->Provider, fake.BaseURL());

  ASSERT_EQ(fake.requests().size(), 1u);
  const auto sent = fake.requests()[0];
  EXPECT_EQ(sent.Header("x-api-key"), kAnthropicKey);
  EXPECT_EQ(sent.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.Header("content-type"), "application/json");
  EXPECT_EQ(sent.Header("connection"), "close");
  const Json body = fake.bodies()[0];
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body["system"], "You are helpful.");
  EXPECT_EQ(body["tools"][0]["input_schema"]["properties"]["path"]["type"], "string");
  EXPECT_EQ(body["messages"].size(), 3u);
}

// The server's bytes cut in two at every offset, multi-byte characters included.
TEST_F(AnthropicWireTest, StreamSplitAtEveryOffset) {
  Request req;
  req.Messages = {Msg("user", "hi")};
  AnthropicFakeReply reply = AnthropicFakeReply::Blocks(
      {AnthropicFakeBlock::Text({"你好，", "世界"}),
       AnthropicFakeBlock::ToolUse("toolu_1", "read_file", {"{\"pa", "th\": \"目录/文件.txt\"}"})});
  reply.ping = false;
  const size_t size = FakeAnthropicServer::StreamBytes(reply, "claude-test").size();
  fake.Push(reply);
  Recorder whole;
  ASSERT_TRUE(provider->CallStream(ctx, req, whole.callback()));
  ASSERT_THAT(whole.trace(), ElementsAre("C:你好，", "C:世界", "T", "D:1"));

  for (size_t cut = 1; cut < size; ++cut) {
    reply.split_at = {cut};
    fake.Push(reply);
    Recorder rec;
    auto resp = provider->CallStream(ctx, req, rec.callback());
    ASSERT_TRUE(resp) << "cut at " << cut << ": " << resp.error().text();
    ASSERT_EQ(rec.trace(), whole.trace()) << "cut at " << cut;
    ASSERT_EQ(resp->ToolCalls.size(), 1u);
    ASSERT_EQ(resp->ToolCalls[0].Params, Json::parse(R"({"path":"目录/文件.txt"})")) << "cut at " << cut;
  }
  EXPECT_THAT(fake.problems(), IsEmpty());
}

TEST_F(AnthropicWireTest, BlockingCall) {
  fake.Push(MixedReply());
  auto resp = provider->Call(ctx, TurnRequest());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(fake.problems(), IsEmpty());
  EXPECT_EQ(resp->Content, "你好，世界 and more");
  ASSERT_EQ(resp->ToolCalls.size(), 2u);
  EXPECT_EQ(resp->ToolCalls[0].Params, Json::parse(R"({"path":"目录/文件.txt","n":[1,2]})"));
  EXPECT_EQ(resp->TokensUsed, 67);
  EXPECT_FALSE(fake.bodies()[0].contains("stream"));
}

TEST_F(AnthropicWireTest, ErrorStatusesCarryStatusAndBody) {
  struct Case {
    int status;
    const char* type;
    std::string message, shown;  // shown: the message as the error quotes it
  } cases[] = {
      {401, "authentication_error", "invalid x-api-key", "invalid x-api-key"},
      // A server that quotes the key it refused: the error shows it masked.
      {401, "authentication_error", "invalid x-api-key " + std::string(kAnthropicKey), "invalid x-api-key xxxxx"},
      {429, "rate_limit_error", "Number of request tokens has exceeded your per-minute rate limit",
       "Number of request tokens has exceeded your per-minute rate limit"},
      {500, "api_error", "Internal server error", "Internal server error"},
      {529, "overloaded_error", "Overloaded", "Overloaded"},
  };
  Request req;
  req.Messages = {Msg("user", "hi")};
  for (const auto& c : cases) {
    AnthropicFakeReply reply = AnthropicFakeReply::HttpError(c.status, c.type, c.message);
    reply.headers = {{"retry-after", "7"}};
    fake.Push(reply);
    // A refusal that may pass says when the server takes requests again; a wrong key does not.
    const std::string want = std::string(c.status == 401 ? "" : "server asks to wait 7s: ") + "API error (status " +
                             std::to_string(c.status) + "): " + FakeAnthropicServer::ErrorJson(c.type, c.shown);
    auto blocking = provider->Call(ctx, req);
    ASSERT_FALSE(blocking);
    EXPECT_EQ(blocking.error().text(), want);
    Recorder rec;
    auto streamed = provider->CallStream(ctx, req, rec.callback());
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text(), want);
    EXPECT_TRUE(rec.deltas.empty());
  }
}

// A misbehaving server's megabytes of error text are cut, on a character boundary.
TEST_F(AnthropicWireTest, HugeErrorBodyIsCapped) {
  std::string huge;
  while (huge.size() < 20 * 1024 * 1024) huge += "错误";
  AnthropicFakeReply reply = AnthropicFakeReply::HttpError(500, "api_error", "");
  reply.body = huge;
  fake.Push(reply);
  Request req;
  req.Messages = {Msg("user", "hi")};
  const std::string prefix = "API error (status 500): ";
  for (int streamed = 0; streamed < 2; ++streamed) {
    auto resp = streamed ? provider->CallStream(ctx, req, nullptr) : provider->Call(ctx, req);
    ASSERT_FALSE(resp);
    const std::string& text = resp.error().text();
    ASSERT_THAT(text, StartsWith(prefix));
    EXPECT_LE(text.size(), prefix.size() + kAnthropicMaxErrorBodyBytes);
    EXPECT_GE(text.size(), prefix.size() + kAnthropicMaxErrorBodyBytes - 3);
    EXPECT_TRUE(base::ValidUTF8(text));
    EXPECT_EQ(text.substr(prefix.size()), huge.substr(0, text.size() - prefix.size()));
  }
}

TEST_F(AnthropicWireTest, BadBlockingReplies) {
  Request req;
  req.Messages = {Msg("user", "hi")};
  AnthropicFakeReply error_member = AnthropicFakeReply::Text("x");
  error_member.body = FakeAnthropicServer::ErrorJson("overloaded_error", "Overloaded");
  fake.Push(error_member);
  auto resp = provider->Call(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "API error: Overloaded (overloaded_error)");

  AnthropicFakeReply broken = AnthropicFakeReply::Text("x");
  broken.body = R"({"content": [{"type": "text", "text": "cut off)";
  fake.Push(broken);
  resp = provider->Call(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().text(), StartsWith("parse anthropic response: "));
}

// The server reports a failure inside the stream: what came so far is not an answer.
TEST_F(AnthropicWireTest, ErrorEventMidStreamFailsTheCall) {
  AnthropicFakeReply reply = MixedReply();
  reply.error_event_after = 2;
  fake.Push(reply);
  Recorder rec;
  Request req;
  req.Messages = {Msg("user", "hi")};
  auto resp = provider->CallStream(ctx, req, rec.callback());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "stream error: Overloaded (overloaded_error)");
  EXPECT_THAT(rec.trace(), ElementsAre("C:你好，", "C:世界 ", "C:and more"));
}

// The connection closes in good order after a few text deltas, with no content_block_stop,
// message_delta or message_stop: a part of an answer, which must not pass for the answer.
TEST_F(AnthropicWireTest, StreamEndedInOrderBeforeMessageStopIsCut) {
  AnthropicFakeReply reply = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"前半段，", "还没说完"})});
  const std::string bytes = FakeAnthropicServer::StreamBytes(reply, "claude-test");
  reply.body = bytes.substr(0, bytes.find("event: content_block_stop"));
  fake.Push(reply);
  Request req;
  req.Messages = {Msg("user", "hi")};
  Recorder rec;
  auto resp = provider->CallStream(ctx, req, rec.callback());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "read anthropic stream: stream ended before message_stop");
  EXPECT_THAT(rec.trace(), ElementsAre("C:前半段，", "C:还没说完")) << "what was shown stands, with no end";

  // The same answer whole.
  fake.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"前半段，", "说完了"})}));
  Recorder whole;
  auto done = provider->CallStream(ctx, req, whole.callback());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Content, "前半段，说完了");
  EXPECT_THAT(whole.trace(), ElementsAre("C:前半段，", "C:说完了", "D:0"));
}

// Whatever way a reply quotes the key (an error event mid-stream, an "error" member of a
// blocking reply, the body of a refusal), the error text shows it masked.
TEST_F(AnthropicWireTest, NoErrorTextShowsTheKey) {
  Request req;
  req.Messages = {Msg("user", "hi")};
  const std::string quoting = "quota exceeded for key " + std::string(kAnthropicKey);

  AnthropicFakeReply event = MixedReply();
  event.error_event_after = 1;
  event.error_event_type = "rate_limit_error";
  event.error_event_message = quoting;
  fake.Push(event);
  auto streamed = provider->CallStream(ctx, req, nullptr);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), "stream error: quota exceeded for key xxxxx (rate_limit_error)");

  AnthropicFakeReply member = AnthropicFakeReply::Text("x");
  member.body = FakeAnthropicServer::ErrorJson("rate_limit_error", quoting);
  fake.Push(member);
  auto blocking = provider->Call(ctx, req);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().text(), "API error: quota exceeded for key xxxxx (rate_limit_error)");

  fake.Push(AnthropicFakeReply::HttpError(429, "rate_limit_error", quoting));
  auto refused = provider->CallStream(ctx, req, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("quota exceeded for key xxxxx"));
  for (const auto* r : {&streamed, &blocking, &refused}) {
    EXPECT_THAT(r->error().text(), ::testing::Not(HasSubstr(kAnthropicKey)));
  }
}

TEST_F(AnthropicWireTest, ConnectionLostMidStream) {
  const std::string bytes = FakeAnthropicServer::StreamBytes(MixedReply(), "claude-test");
  const size_t cut = bytes.find("input_json_delta");  // inside the first tool call's pieces
  ASSERT_NE(cut, std::string::npos);
  Request req;
  req.Messages = {Msg("user", "hi")};
  for (bool reset : {true, false}) {
    AnthropicFakeReply reply = MixedReply();
    reply.cut_after = cut;
    reply.cut_with_reset = reset;
    fake.Push(reply);
    Recorder rec;
    auto resp = provider->CallStream(ctx, req, rec.callback());
    ASSERT_FALSE(resp) << (reset ? "reset" : "close");
    EXPECT_THAT(resp.error().text(), StartsWith("read anthropic stream: answer cut: ")) << (reset ? "reset" : "close");
    EXPECT_FALSE(rec.done());
    const std::vector<std::string> all = {"C:你好，", "C:世界 ", "C:and more", "T"};
    if (reset) {
      // A reset makes the kernel drop what the client had not read yet: what was delivered
      // is a beginning of the stream, in order.
      const auto trace = rec.trace();
      ASSERT_LE(trace.size(), all.size());
      EXPECT_TRUE(std::equal(trace.begin(), trace.end(), all.begin())) << ::testing::PrintToString(trace);
    } else {
      EXPECT_THAT(rec.trace(), ::testing::ElementsAreArray(all));
    }
  }
}

TEST_F(AnthropicWireTest, UnknownEventsAndBrokenDataLinesAreSkipped) {
  AnthropicFakeReply reply = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"fine"})});
  reply.extra_events = {{"brand_new_event", R"({"type":"brand_new_event","delta":{"type":"text_delta","text":"NO"}})"},
                        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_del)"}};
  fake.Push(reply);
  Recorder rec;
  Request req;
  req.Messages = {Msg("user", "hi")};
  auto resp = provider->CallStream(ctx, req, rec.callback());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(rec.trace(), ElementsAre("C:fine", "D:0"));
  EXPECT_EQ(resp->Content, "fine");
}

// A summary stored with the role "system" (after compaction) must not make the API refuse
// every later request of the session.
TEST_F(AnthropicWireTest, SystemRoleHistoryIsAccepted) {
  fake.Push(AnthropicFakeReply::Text("ok"));
  Request req;
  req.SystemPrompt = "You are helpful.";
  req.Messages = {Msg("system", "Earlier: the user asked about a.txt."), Msg("user", "and b.txt?")};
  auto streamed = provider->CallStream(ctx, req, nullptr);
  ASSERT_TRUE(streamed) << streamed.error().text();
  auto blocking = provider->Call(ctx, req);
  ASSERT_TRUE(blocking) << blocking.error().text();
  EXPECT_THAT(fake.problems(), IsEmpty());
  for (const Json& body : fake.bodies()) {
    EXPECT_EQ(body["system"], "You are helpful.\n\nEarlier: the user asked about a.txt.");
    EXPECT_EQ(body["messages"].size(), 1u);
  }
}

TEST_F(AnthropicWireTest, CancelledMidStream) {
  fake.Push(MixedReply());
  auto [cctx, cancel] = ctx.WithCancel();
  Recorder rec;
  StreamCallback cb = [&](const StreamDelta& d) {
    rec.deltas.push_back(d);
    cancel();
  };
  Request req;
  req.Messages = {Msg("user", "hi")};
  auto resp = provider->CallStream(cctx, req, cb);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), ErrorKind::kCanceled));
  EXPECT_EQ(resp.error().text(), "context canceled");
  EXPECT_THAT(rec.trace(), ElementsAre("C:你好，"));
}

TEST_F(AnthropicWireTest, SendFailuresAndMissingKey) {
  Request req;
  req.Messages = {Msg("user", "hi")};
  auto keyless = NewAnthropicProvider("", fake.BaseURL(), "m");
  auto r1 = keyless->Call(ctx, req);
  auto r2 = keyless->CallStream(ctx, req, nullptr);
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r1.error().text(), "anthropic API key not configured");
  EXPECT_EQ(r2.error().text(), "anthropic API key not configured");
  EXPECT_TRUE(fake.requests().empty());

  std::string gone_url;
  {
    kelvanto::testing::FakeHttpServer gone;
    gone_url = gone.BaseURL();
  }
  auto unreachable = NewAnthropicProvider(kAnthropicKey, gone_url, "m");
  auto r3 = unreachable->Call(ctx, req);
  auto r4 = unreachable->CallStream(ctx, req, nullptr);
  ASSERT_FALSE(r3);
  ASSERT_FALSE(r4);
  EXPECT_THAT(r3.error().text(), StartsWith("anthropic request: Post \"" + gone_url + "/v1/messages\": "));
  EXPECT_THAT(r4.error().text(), StartsWith("anthropic stream request: Post \"" + gone_url + "/v1/messages\": "));
}

// One provider serves concurrent calls, each with its own stream state.
TEST_F(AnthropicWireTest, ConcurrentStreams) {
  fake.Push(MixedReply());
  constexpr int kCalls = 4;
  std::vector<std::vector<std::string>> traces(kCalls);
  std::vector<std::string> errors(kCalls);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        Recorder rec;
        Request req;
        req.Messages = {Msg("user", "hi " + std::to_string(i))};
        auto resp = provider->CallStream(ctx, req, rec.callback());
        if (!resp) errors[i] = resp.error().text();
        traces[i] = rec.trace();
      });
    }
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_THAT(traces[i], ElementsAre("C:你好，", "C:世界 ", "C:and more", "T", "D:2"));
  }
}

}  // namespace
}  // namespace kelvanto::models
