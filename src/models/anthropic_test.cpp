// Request building, reply decoding and stream reading of the Anthropic back-end, without a
// server.
#include "models/anthropic.h"
#include "base/json.h"
#include "models/delta_recorder_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "models/manager.h"
#include "tests/support/fake_anthropic_server.h"

namespace kelvanto::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using kelvanto::testing::AnthropicFakeBlock;
using kelvanto::testing::AnthropicFakeReply;
using kelvanto::testing::FakeAnthropicServer;

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

MessagePart Part(std::string type) {
  MessagePart p;
  p.Type = std::move(type);
  return p;
}

Json FunctionTool(Json function) { return Json{{"type", "function"}, {"function", std::move(function)}}; }

// ---- request body ----

TEST(AnthropicRequestTest, BodyKeysInWireOrderWithFixedMaxTokensAndNoTemperature) {
  Request req;
  req.SystemPrompt = "be brief";
  req.Messages = {Msg("user", "hi")};
  req.Tools = {FunctionTool(Json{{"name", "read"}, {"parameters", Json{{"type", "object"}}}})};
  req.Temperature = 0.2;
  req.MaxTokens = 100;

  Json body = anthropic::buildRequestBody(req, "claude-x", true);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("model", "system", "max_tokens", "messages", "tools", "stream"));
  EXPECT_EQ(body["model"], "claude-x");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["stream"], true);

  // A blocking call without a system prompt or tools leaves those keys out.
  Request bare;
  bare.Messages = {Msg("user", "hi")};
  Json blocking = anthropic::buildRequestBody(bare, "m", false);
  EXPECT_FALSE(blocking.contains("system"));
  EXPECT_FALSE(blocking.contains("tools"));
  EXPECT_FALSE(blocking.contains("stream"));
}

TEST(AnthropicRequestTest, ResolveModel) {
  struct Case {
    std::string request_model, default_model, want;
  } cases[] = {
      {"claude-a", "claude-b", "claude-a"},
      {"  ", "claude-b", "claude-b"},
      {"", " ", "claude-3-5-sonnet-latest"},
  };
  for (const auto& c : cases) {
    Request req;
    req.Model = c.request_model;
    EXPECT_EQ(anthropic::resolveModel(req, c.default_model), c.want) << "request " << c.request_model;
  }
}

TEST(AnthropicRequestTest, ToolResultsAndAssistantToolCalls) {
  Message call_msg = Msg("assistant", "  ");
  call_msg.ReasoningContent = "secret reasoning";
  call_msg.ToolCalls = {ToolCall{"t1", "read", Json{{"path", "a"}}}, ToolCall{"t2", "list", Json()}};
  Message result1 = Msg("tool", "file a");
  result1.ToolCallID = "t1";
  Message result2 = Msg("user", "listing");  // a tool-call identifier makes it a result too
  result2.ToolCallID = "t2";
  Message spoken = Msg("assistant", "Let me look.");
  spoken.ToolCalls = {ToolCall{"t3", "read", Json{{"path", "b"}}}};
  spoken.Parts = {Part("image_url")};  // parts of a tool-calling message are not sent

  Json wire = anthropic::buildMessages({call_msg, result1, result2, spoken});
  EXPECT_EQ(wire[0], Json::parse(R"({"role":"assistant","content":[
      {"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}},
      {"type":"tool_use","id":"t2","name":"list","input":{}}]})"));
  EXPECT_EQ(wire[1], Json::parse(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t1","content":"file a"}]})"));
  EXPECT_EQ(wire[2], Json::parse(R"({"role":"user","content":[
      {"type":"tool_result","tool_use_id":"t2","content":"listing"}]})"));
  EXPECT_EQ(wire[3], Json::parse(R"({"role":"assistant","content":[
      {"type":"text","text":"Let me look."},
      {"type":"tool_use","id":"t3","name":"read","input":{"path":"b"}}]})"));
  EXPECT_THAT(base::DumpJson(wire), ::testing::Not(HasSubstr("secret reasoning")));
}

TEST(AnthropicRequestTest, PartsBecomeBlocksInOrder) {
  MessagePart text = Part("text");
  text.Text = "  look at this  ";
  MessagePart blank = Part("text");
  blank.Text = " \n";
  MessagePart by_url = Part("image_url");
  by_url.URL = "https://x/y.png";
  MessagePart no_url = Part("image_url");
  no_url.URL = " ";
  MessagePart inline_img = Part("image_base64");
  inline_img.Base64 = "AAAA";
  inline_img.MediaType = " image/jpeg ";
  MessagePart default_type = Part("image_base64");
  default_type.Base64 = "BBBB";
  MessagePart no_data = Part("image_base64");
  MessagePart card = Part("schedule_card");
  card.Payload = Json{{"title", "Dentist"}};
  MessagePart unknown = Part("video");
  unknown.Text = "ignored";

  Message m = Msg("user", "");
  m.Parts = {text, blank, by_url, no_url, inline_img, default_type, no_data, card, unknown};
  Json wire = anthropic::buildMessages({m});
  EXPECT_EQ(wire[0], Json::parse(R"({"role":"user","content":[
      {"type":"text","text":"  look at this  "},
      {"type":"image","source":{"type":"url","url":"https://x/y.png"}},
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"BBBB"}},
      {"type":"text","text":"[日程卡片]\n操作: view\n标题: Dentist"}]})"));
}

TEST(AnthropicRequestTest, MessagesWithoutBlocksFallBackToTheirContent) {
  MessagePart blank = Part("text");
  blank.Text = "  ";
  Message only_blank = Msg("user", "hello");
  only_blank.Parts = {blank};
  Message plain = Msg("assistant", "plain answer");  // normalised into one text part
  Message empty = Msg("user", "");

  Json wire = anthropic::buildMessages({only_blank, plain, empty});
  EXPECT_EQ(wire[0]["content"], Json::parse(R"([{"type":"text","text":"hello"}])"));
  EXPECT_EQ(wire[1], Json::parse(R"({"role":"assistant","content":[{"type":"text","text":"plain answer"}]})"));
  EXPECT_EQ(wire[2]["content"], Json::parse(R"([{"type":"text","text":""}])"));
}

TEST(AnthropicRequestTest, AttachedTextFileIsSentAsText) {
  MessagePart file = Part("file_base64");
  file.Name = "notes.txt";
  file.MediaType = "text/plain";
  file.Base64 = "aGVsbG8gZnJvbSB0aGUgZmlsZQ==";  // "hello from the file"
  Message m = Msg("user", "see attached");
  m.Parts = {file};

  Json content = anthropic::buildMessages({m})[0]["content"];
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_THAT(content[0]["text"].get<std::string>(), HasSubstr("hello from the file"));
  EXPECT_THAT(content[0]["text"].get<std::string>(), HasSubstr("notes.txt"));
}

// The Messages API has no "system" role inside "messages"; a stored summary with that role
// would make every later request of the session fail.
TEST(AnthropicRequestTest, SystemRoleMessagesMoveToTheSystemText) {
  MessagePart summary_part = Part("text");
  summary_part.Text = "Summary two";
  Message summary2 = Msg("system", "");
  summary2.Parts = {summary_part};
  Request req;
  req.SystemPrompt = "You are helpful.";
  req.Messages = {Msg("system", "  Summary one\n"), Msg("user", "q1"), Msg("system", "   "), summary2,
                  Msg("assistant", "a1"), Msg("user", "q2")};

  Json body = anthropic::buildRequestBody(req, "m", false);
  EXPECT_EQ(body["system"], "You are helpful.\n\nSummary one\n\nSummary two");
  std::vector<std::string> roles;
  for (const Json& m : body["messages"]) roles.push_back(m["role"]);
  EXPECT_THAT(roles, ElementsAre("user", "assistant", "user"));

  // Without a system prompt the summaries alone make the system text.
  req.SystemPrompt.clear();
  EXPECT_EQ(anthropic::buildSystem(req.SystemPrompt, req.Messages), "Summary one\n\nSummary two");
  // And nothing at all leaves "system" out.
  Request none;
  none.Messages = {Msg("user", "q")};
  EXPECT_FALSE(anthropic::buildRequestBody(none, "m", false).contains("system"));
}

TEST(AnthropicRequestTest, ToolDescriptions) {
  std::vector<Json> tools = {
      FunctionTool(Json{{"name", "read"}, {"description", "Read a file"},
                        {"parameters", Json{{"type", "object"}, {"properties", Json{{"path", Json{{"type", "string"}}}}}}}}),
      FunctionTool(Json{{"name", "now"}}),
      FunctionTool(Json{{"name", "  "}, {"description", "blank name"}}),
      FunctionTool(Json{{"name", "odd"}, {"description", 42}, {"parameters", nullptr}}),
      Json{{"type", "function"}, {"function", "not an object"}},
      Json("not an object"),
      FunctionTool(Json{{"description", "no name"}}),
  };
  Json wire = anthropic::toAnthropicTools(tools);
  EXPECT_EQ(wire, Json::parse(R"([
      {"name":"read","description":"Read a file",
       "input_schema":{"type":"object","properties":{"path":{"type":"string"}}}},
      {"name":"now","input_schema":{"type":"object","properties":{}}},
      {"name":"odd","input_schema":null}])"));
}

TEST(AnthropicRequestTest, HttpRequestAndBaseURL) {
  httpclient::Request req = anthropic::newRequest("http://h:1", "sk-1", "{}");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://h:1/v1/messages");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(httpclient::FindHeader(req.headers, "Content-Type"), "application/json");
  EXPECT_EQ(httpclient::FindHeader(req.headers, "x-api-key"), "sk-1");
  EXPECT_EQ(httpclient::FindHeader(req.headers, "anthropic-version"), "2023-06-01");

  EXPECT_EQ(NewAnthropicProvider("k", "http://h:1/api//", "m")->baseURL(), "http://h:1/api");
  EXPECT_EQ(NewAnthropicProvider("k", "  ", "m")->baseURL(), kAnthropicDefaultBaseURL);
  EXPECT_EQ(NewAnthropicProvider("k", "", "m")->Name(), "anthropic");
}

// ---- blocking reply ----

TEST(AnthropicReplyTest, UnifiedResponseFromBlocks) {
  auto reply = anthropic::decodeAnthropicResponse(R"({
      "id":"msg_1","model":"claude-x",
      "content":[
        {"type":"thinking","thinking":"hmm","signature":"s"},
        {"type":"text","text":"  Hello, "},
        {"type":"tool_use","id":"t1","name":"read","input":{"path":"a"}},
        {"type":"text","text":"world  \n"},
        {"type":"tool_use","id":"t2","name":"now"},
        {"type":"tool_use","id":"t3","name":"odd","input":[1,2]}],
      "usage":{"input_tokens":12,"output_tokens":5}})");
  ASSERT_TRUE(reply) << reply.error().text();
  Response resp = anthropic::toUnifiedResponse(*reply, "http://base", "claude-req");
  EXPECT_EQ(resp.Content, "Hello, world");
  ASSERT_EQ(resp.ToolCalls.size(), 3u);
  EXPECT_EQ(resp.ToolCalls[0].ID, "t1");
  EXPECT_EQ(resp.ToolCalls[0].Params, (Json{{"path", "a"}}));
  EXPECT_TRUE(resp.ToolCalls[1].Params.is_null());
  EXPECT_TRUE(resp.ToolCalls[2].Params.is_null());
  EXPECT_EQ(resp.InputTokens, 12);
  EXPECT_EQ(resp.OutputTokens, 5);
  EXPECT_EQ(resp.TokensUsed, 17);
  EXPECT_EQ(resp.Model, "claude-req");
  EXPECT_EQ(resp.Provider, "http://base");
  EXPECT_TRUE(resp.ReasoningContent.empty());
}

TEST(AnthropicReplyTest, MalformedRepliesFail) {
  for (std::string_view body : {"not json", "[1,2]", R"({"content":"text"})", R"({"usage":{"input_tokens":"3"}})"}) {
    EXPECT_FALSE(anthropic::decodeAnthropicResponse(body)) << body;
  }
  auto with_error = anthropic::decodeAnthropicResponse(R"({"error":{"type":"overloaded_error","message":"busy"}})");
  ASSERT_TRUE(with_error);
  EXPECT_TRUE(with_error->hasError);
  EXPECT_EQ(with_error->errorMessage, "busy");
}

// A server's absurd counts are clamped, so their sum cannot overflow.
TEST(AnthropicReplyTest, HugeTokenCountsAreClamped) {
  auto reply = anthropic::decodeAnthropicResponse(
      R"({"content":[],"usage":{"input_tokens":9223372036854775807,"output_tokens":1}})");
  ASSERT_TRUE(reply) << reply.error().text();
  Response resp = anthropic::toUnifiedResponse(*reply, "http://base", "m");
  EXPECT_EQ(resp.InputTokens, kMaxTokenCount);
  EXPECT_EQ(resp.OutputTokens, 1);
  EXPECT_EQ(resp.TokensUsed, kMaxTokenCount + 1);
  reply = anthropic::decodeAnthropicResponse(R"({"usage":{"input_tokens":-5,"output_tokens":9223372036854775807}})");
  ASSERT_TRUE(reply);
  resp = anthropic::toUnifiedResponse(*reply, "", "m");
  EXPECT_EQ(resp.InputTokens, 0);
  EXPECT_EQ(resp.TokensUsed, kMaxTokenCount);
}

// ---- stream reading ----

using Recorder = testutil::DeltaRecorder;

struct Decoded {
  Status status;
  std::vector<std::string> trace;
  std::string content;
  std::vector<ToolCall> calls;
  int64_t input = 0, output = 0;
};

// Feeds the bytes in pieces cut at the given offsets.
Decoded Decode(std::string_view bytes, std::vector<size_t> cuts = {}, const Context& ctx = Context::Background()) {
  Recorder rec;
  StreamCallback cb = rec.callback();
  anthropic::StreamDecoder decoder(ctx, cb);
  Decoded out;
  size_t from = 0;
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    out.status = decoder.Feed(bytes.substr(from, cut - from));
    if (!out.status) break;
    from = cut;
  }
  if (out.status) out.status = decoder.Finish();
  out.trace = rec.trace();
  out.content = decoder.content();
  out.calls = decoder.toolCalls();
  out.input = decoder.inputTokens();
  out.output = decoder.outputTokens();
  return out;
}

AnthropicFakeReply MixedReply() {
  return AnthropicFakeReply::Blocks(
      {AnthropicFakeBlock::Thinking({"先想", "一想"}), AnthropicFakeBlock::Text({"你好，", "世界 ", "and more"}),
       AnthropicFakeBlock::ToolUse("toolu_1", "read_file", {"", "{\"pa", "th\": \"目录/文件", ".txt\", \"n\": [1, ", "2]}"}),
       AnthropicFakeBlock::ToolUse("toolu_2", "now", {})},
      25, 42);
}

TEST(AnthropicStreamTest, ContentToolCallsAndCountsFromAStream) {
  Decoded d = Decode(FakeAnthropicServer::StreamBytes(MixedReply()));
  ASSERT_TRUE(d.status) << d.status.error().text();
  // Thinking is never reported; the tool notice comes once for two tool blocks.
  EXPECT_THAT(d.trace, ElementsAre("C:你好，", "C:世界 ", "C:and more", "T"));
  EXPECT_EQ(d.content, "你好，世界 and more");
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[0].ID, "toolu_1");
  EXPECT_EQ(d.calls[0].Name, "read_file");
  EXPECT_EQ(d.calls[0].Params, Json::parse(R"({"path":"目录/文件.txt","n":[1,2]})"));
  EXPECT_EQ(d.calls[1].Params, Json::object());  // start input {} and no pieces
  EXPECT_EQ(d.input, 25);
  EXPECT_EQ(d.output, 42);
}

TEST(AnthropicStreamTest, SameResultWhereverTheBytesAreSplit) {
  const std::string bytes = FakeAnthropicServer::StreamBytes(MixedReply());
  const Decoded whole = Decode(bytes);
  ASSERT_TRUE(whole.status);
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    Decoded d = Decode(bytes, {cut});
    ASSERT_TRUE(d.status) << "cut at " << cut;
    ASSERT_EQ(d.trace, whole.trace) << "cut at " << cut;
    ASSERT_EQ(d.calls.size(), whole.calls.size()) << "cut at " << cut;
    for (size_t i = 0; i < d.calls.size(); ++i) ASSERT_EQ(d.calls[i].Params, whole.calls[i].Params) << "cut at " << cut;
    ASSERT_EQ(d.output, whole.output) << "cut at " << cut;
  }
  // And one byte at a time, with CRLF line ends.
  std::string crlf = base::ReplaceAll(bytes, "\n", "\r\n");
  std::vector<size_t> every;
  for (size_t i = 1; i < crlf.size(); ++i) every.push_back(i);
  Decoded d = Decode(crlf, every);
  ASSERT_TRUE(d.status);
  EXPECT_EQ(d.trace, whole.trace);
  EXPECT_EQ(d.content, whole.content);
}

TEST(AnthropicStreamTest, HugeTokenCountsAreClamped) {
  Decoded d = Decode(
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9223372036854775807}}}\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":9223372036854775807}}\n"
      "data: {\"type\":\"message_stop\"}\n");
  ASSERT_TRUE(d.status) << d.status.error().text();
  EXPECT_EQ(d.input, kMaxTokenCount);
  EXPECT_EQ(d.output, kMaxTokenCount);
}

TEST(AnthropicStreamTest, NoiseLinesChangeNothing) {
  const std::string stream =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9,\"output_tokens\":1}}}\n"
      "\n"
      ": a comment\n"
      "event: mystery_event\n"
      "data: {\"type\":\"mystery_event\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"NO\"}}\n"
      "data: {not json at all\n"
      "data: [1, 2, 3]\n"
      "data: {\"type\":\"content_block_delta\",\"index\":\"zero\",\"delta\":{\"type\":\"text_delta\",\"text\":\"NO\"}}\n"
      "data: [DONE]\n"
      "data:\n"
      "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"yes\"}}\n"
      "   data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"NO\"}}\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\"}}\n"
      "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":3}}\n"
      "data: {\"type\":\"message_stop\"}";  // the last line has no line end
  Decoded d = Decode(stream);
  ASSERT_TRUE(d.status) << d.status.error().text();
  EXPECT_THAT(d.trace, ElementsAre("C:yes"));
  EXPECT_EQ(d.content, "yes");
  EXPECT_EQ(d.input, 9);
  EXPECT_EQ(d.output, 3);
}

TEST(AnthropicStreamTest, ToolFragments) {
  const std::string stream =
      // The start event's input is replaced by the first piece, not prefixed to it.
      R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"second","input":{}}})" "\n"
      R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"x\""}})" "\n"
      R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":": 1}"}})" "\n"
      // A start input that is complete on its own and no pieces.
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"first","input":{"k":"v"}}})" "\n"
      // A later start under the same index replaces the earlier fragment.
      R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"old","name":"old"}})" "\n"
      R"(data: {"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"c","name":"third"}})" "\n"
      R"(data: {"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"broken"}})" "\n"
      // Pieces for an index that never started.
      R"(data: {"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":" null "}})" "\n"
      R"(data: {"type":"message_stop"})" "\n";
  Decoded d = Decode(stream);
  ASSERT_TRUE(d.status);
  EXPECT_THAT(d.trace, ElementsAre("T"));
  ASSERT_EQ(d.calls.size(), 4u);
  EXPECT_EQ(d.calls[0].ID, "a");
  EXPECT_EQ(d.calls[0].Params, (Json{{"k", "v"}}));
  EXPECT_EQ(d.calls[1].ID, "b");
  EXPECT_EQ(d.calls[1].Params, (Json{{"x", 1}}));
  EXPECT_EQ(d.calls[2].ID, "c");
  EXPECT_TRUE(d.calls[2].Params.is_null());  // did not decode: no arguments
  EXPECT_EQ(d.calls[3].ID, "");
  EXPECT_TRUE(d.calls[3].Params.is_null());
}

TEST(AnthropicStreamTest, ErrorEventFailsTheStream) {
  AnthropicFakeReply reply = MixedReply();
  reply.error_event_after = 2;
  Decoded d = Decode(FakeAnthropicServer::StreamBytes(reply));
  ASSERT_FALSE(d.status);
  EXPECT_EQ(d.status.error().text(), "stream error: Overloaded (overloaded_error)");
  EXPECT_THAT(d.trace, ElementsAre("C:你好，", "C:世界 ", "C:and more"));
}

// A relay's error event keeps the code, type and status its error carries: its rate limit is
// worded like a conversation too long and known as a rate limit by them alone.
TEST(AnthropicStreamTest, AnErrorEventKeepsItsCodeTypeAndStatus) {
  struct Case {
    const char* error;  // the event's "error" member
    const char* want;
    bool rate_limit;
  };
  const Case cases[] = {
      {R"({"type":"tokens","code":"rate_limit_exceeded","message":"This request would exceed the rate limit for your organization of 40,000 input tokens per minute."})",
       "stream error: This request would exceed the rate limit for your organization of 40,000 input tokens per "
       "minute. (tokens) (rate_limit_exceeded)",
       true},
      {R"({"code":429,"message":"Number of request tokens has exceeded your per-minute rate limit"})",
       "stream error: Number of request tokens has exceeded your per-minute rate limit (status code: 429)", true},
      {R"({"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"})",
       "stream error: Number of request tokens has exceeded your per-minute rate limit (rate_limit_error)", true},
      {R"({"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"})",
       "stream error: prompt is too long: 210000 tokens > 200000 maximum (invalid_request_error)", false},
      {R"({"type":"overloaded_error"})", "stream error: error event in stream (overloaded_error)", false},
      {R"("upstream gone")", "stream error: upstream gone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Decoded d = Decode(std::string(": OPENROUTER PROCESSING\n\nevent: error\ndata: {\"type\":\"error\",\"error\":") +
                       c.error + "}\n\n");
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().text(), c.want);
    EXPECT_EQ(IsRateLimitRefusal(d.status.error()), c.rate_limit);
  }
}

// An error event that carries its error bare, its words a top-level "message" text, fails the
// stream with those words, not as a stream cut before its end.
TEST(AnthropicStreamTest, AnErrorEventWithABareMessageKeepsItsWords) {
  struct Case {
    const char* event;  // the event's data
    const char* want;
    bool rate_limit;
  };
  const Case cases[] = {
      {R"({"type":"error","message":"Rate limit exceeded, please retry in 20 seconds"})",
       "stream error: Rate limit exceeded, please retry in 20 seconds", true},
      {R"({"type":"error","error":"overloaded_error","message":"Overloaded"})", "stream error: Overloaded (overloaded_error)",
       false},
      {R"({"type":"error","code":429,"message":"You have exceeded your daily token limit. Please try again tomorrow"})",
       "stream error: You have exceeded your daily token limit. Please try again tomorrow (status code: 429)", true},
      {R"({"type":"error","error":{"type":"api_error"},"message":"upstream gone"})", "stream error: upstream gone (api_error)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    Decoded d = Decode(std::string(": OPENROUTER PROCESSING\n\nevent: error\ndata: ") + c.event + "\n\n");
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().text(), c.want);
    EXPECT_EQ(IsRateLimitRefusal(d.status.error()), c.rate_limit);
  }
}

// An answer is whole only once the server says so with "message_stop"; a body that ends in
// good order before it was cut, wherever the cut fell. What arrived stays readable.
TEST(AnthropicStreamTest, AStreamWithoutMessageStopIsCut) {
  const std::string bytes = FakeAnthropicServer::StreamBytes(
      AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"一半", "的回答"})}));
  struct Case {
    const char* name;
    std::string before;  // the stream ends just before this text
    std::string content;
  } cases[] = {
      {"after message_start", "event: content_block_start", ""},
      {"after some text deltas", "event: content_block_stop", "一半的回答"},
      {"after message_delta", "event: message_stop", "一半的回答"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t at = bytes.find(c.before);
    ASSERT_NE(at, std::string::npos);
    Decoded d = Decode(bytes.substr(0, at));
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.status.error().text(), "stream ended before message_stop");
    EXPECT_EQ(d.content, c.content);
  }
  // The whole stream, and the same stream without the line end after message_stop.
  Decoded whole = Decode(bytes);
  ASSERT_TRUE(whole.status) << whole.status.error().text();
  EXPECT_EQ(whole.content, "一半的回答");
  Decoded no_line_end = Decode(base::TrimmedString(bytes));
  ASSERT_TRUE(no_line_end.status) << no_line_end.status.error().text();
}

// A server's error event may quote the key it was sent: the error shows it masked, as the
// error of a refused request does.
TEST(AnthropicStreamTest, ErrorEventQuotingTheKeyIsMasked) {
  const std::string key = "sk-ant-api03-Zq8LmW3bR7tV2nK9pB4c";
  AnthropicFakeReply reply = MixedReply();
  reply.error_event_after = 1;
  reply.error_event_type = "rate_limit_error";
  reply.error_event_message = "quota exceeded for key " + key;
  Recorder rec;
  StreamCallback cb = rec.callback();
  anthropic::StreamDecoder decoder(Context::Background(), cb, base::SecretSet().Value(key).Masker());
  Status st = decoder.Feed(FakeAnthropicServer::StreamBytes(reply));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stream error: quota exceeded for key xxxxx (rate_limit_error)");
  ASSERT_TRUE(decoder.streamError());
  EXPECT_EQ(decoder.streamError()->text(), st.error().text());
}

TEST(AnthropicStreamTest, OverlongLineFails) {
  std::string line = "data: {\"type\":\"ping\",\"pad\":\"" + std::string(kAnthropicMaxLineBytes, 'x') + "\"}\n";
  Decoded d = Decode(line, {line.size() / 2});
  ASSERT_FALSE(d.status);
  EXPECT_TRUE(is(d.status.error(), ErrorKind::kTooLarge)) << d.status.error().text();

  // Just under the cap is fine.
  std::string pad(kAnthropicMaxLineBytes - 100, 'y');
  std::string ok = "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
                   pad + "\"}}\ndata: {\"type\":\"message_stop\"}\n";
  Decoded fine = Decode(ok);
  ASSERT_TRUE(fine.status) << fine.status.error().text();
  EXPECT_EQ(fine.content, pad);
}

TEST(AnthropicStreamTest, EndedContextStopsBeforeTheNextLine) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::vector<std::string> seen;
  StreamCallback cb = [&](const StreamDelta& d) {
    seen.push_back(d.Content);
    cancel();
  };
  anthropic::StreamDecoder decoder(ctx, cb);
  Status st = decoder.Feed(FakeAnthropicServer::StreamBytes(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"a", "b", "c"})})));
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrorKind::kCanceled));
  EXPECT_THAT(seen, ElementsAre("a"));
}

// ---- the fake's own request checks: a wrong request must fail the test that sends it ----

TEST(FakeAnthropicCheckTest, FlagsRequestsTheApiRefuses) {
  const std::string good_messages = R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])";
  auto make = [](std::string body, std::string version = "2023-06-01", std::string key = "k") {
    kelvanto::testing::RecordedRequest r;
    r.method = "POST";
    r.path = "/v1/messages";
    r.headers = {{"x-api-key", key}, {"anthropic-version", version}, {"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  };
  auto body = [](std::string messages, std::string extra = "") {
    return R"({"model":"m","max_tokens":4096,"messages":)" + messages + extra + "}";
  };
  struct Case {
    const char* name;
    kelvanto::testing::RecordedRequest req;
    int status;
    const char* problem;  // nullptr: the request is good
  } cases[] = {
      {"good", make(body(good_messages)), 200, nullptr},
      {"wrong key", make(body(good_messages), "2023-06-01", "other"), 401, "x-api-key"},
      {"no version", make(body(good_messages), ""), 400, "anthropic-version"},
      {"system role", make(body(R"([{"role":"system","content":"s"},{"role":"user","content":"q"}])")), 400, "role"},
      {"empty text", make(body(R"([{"role":"user","content":[{"type":"text","text":""}]}])")), 400, "non-empty"},
      {"unanswered tool call",
       make(body(R"([{"role":"user","content":"q"},
                     {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"n","input":{}}]},
                     {"role":"user","content":"next"}])")),
       400, "without tool_result"},
      {"stray tool result",
       make(body(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","content":"x"}]}])")), 400,
       "tool_use_id"},
      {"unknown key", make(body(good_messages, R"(,"maxTokens":5)")), 400, "maxTokens"},
      {"tool schema", make(body(good_messages, R"(,"tools":[{"name":"n","input_schema":null}])")), 400, "input_schema"},
  };
  for (const auto& c : cases) {
    auto [status, problems] = FakeAnthropicServer::CheckRequest(c.req, "k");
    EXPECT_EQ(status, c.status) << c.name;
    if (c.problem) {
      ASSERT_FALSE(problems.empty()) << c.name;
      EXPECT_THAT(problems.front(), HasSubstr(c.problem)) << c.name;
    } else {
      EXPECT_THAT(problems, IsEmpty()) << c.name;
    }
  }
  // Consecutive tool results answering one assistant turn are merged, as the API does.
  auto merged = make(body(R"([{"role":"user","content":"q"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"n","input":{}},{"type":"tool_use","id":"t2","name":"n","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"b"}]}])"));
  EXPECT_THAT(FakeAnthropicServer::CheckRequest(merged, "k").second, IsEmpty());
}

}  // namespace
}  // namespace kelvanto::models
