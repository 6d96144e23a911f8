// The OpenAI-compatible provider against a loopback server speaking the real wire format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "models/openai.h"
#include "tests/support/fake_openai_server.h"

namespace kelvanto::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::FakeOpenAIServer;
using testing::OpenAIReply;

// Unwraps the parse result with no check of its own, so the text must be valid JSON. It builds
// expected values here and also parses the log lines that MemorySink has stored.
Json J(std::string_view text) { return base::ParseJson(text).value(); }

// The servers expect this key and, apart from the tests about a wrong or empty one, the providers
// send it. The leak checks search error texts and log records for this exact string.
constexpr const char* kOpenAIKey = "sk-test-0123456789";

// Every delta of one streaming call, in order.
struct Deltas {
  // The final delta is stored too, so after a successful stream back() is the one with Done set
  // and the finished tool calls.
  std::vector<StreamDelta> all;
  // The returned callback holds a pointer to this object, so the Deltas must stay in place until
  // CallStream returns. Each test keeps it as a local declared before the call.
  StreamCallback Callback() {
    return [this](const StreamDelta& d) { all.push_back(d); };
  }
  // Joins the text pieces in arrival order, which makes the result independent of how the provider
  // grouped them; tests that care about the grouping look at `all` instead.
  std::string Content() const {
    std::string out;
    for (const auto& d : all) out += d.Content;
    return out;
  }
  std::string Reasoning() const {
    std::string out;
    for (const auto& d : all) out += d.ReasoningContent;
    return out;
  }
  // Takes a pointer to a bool member, so one loop counts both ToolCallStarted and Done.
  int Count(bool StreamDelta::*flag) const {
    int n = 0;
    for (const auto& d : all) n += (d.*flag) ? 1 : 0;
    return n;
  }
};

// The request shared by the tests, which alter their own copy. It carries a tool on purpose: with
// an empty tool list a streamed call is delivered as text instead of as a call start. Temperature
// is left unset.
Request ToolRequest() {
  Request req;
  req.SystemPrompt = "你是助手。";
  // The positional fields are role, text, reasoning, content parts, tool calls, and the id of the
  // call that a tool message answers. The history test below fills the ones left empty here.
  req.Messages = {Message{"user", "读一下文件", "", {}, {}, ""}};
  req.Tools = {J(R"({"type":"function","function":{"name":"read_file","description":"reads",
                    "parameters":{"type":"object","properties":{"path":{"type":"string"}}}}})")};
  req.Model = "deepseek-chat";
  req.MaxTokens = 1024;
  return req;
}

// One turn with reasoning, text, a tool call and usage. The arguments are cut inside the key and
// again inside the path: `{"pa`, then `th": "目录/`, then `报告.txt"}`. No fragment parses alone, so
// the expected path appears only if all three are joined in order. Usage of 120 and 30 gives the
// total of 150 that the tests look for.
OpenAIReply TurnReply() {
  return OpenAIReply()
      .Reasoning("用户要读")
      .Reasoning("文件。")
      .Content("好的，")
      .Content("我来读。")
      .ToolCall(0, "call_1", "read_file", R"({"pa)")
      .ToolArguments(0, R"(th": "目录/)")
      .ToolArguments(0, R"(报告.txt"})")
      .Usage(120, 30);
}

// The offset just past the server-sent event that carries `text` in the reply's stream.
size_t EventEnd(const OpenAIReply& reply, std::string_view text) {
  // Must be rendered with the same model name and flag as the stream being cut, since the result
  // is a byte offset into that text.
  const std::string body = reply.StreamBody("deepseek-chat", true);
  // Looks for the blank line that ends the event, starting at the text itself, and steps over its
  // two newlines. `text` has to occur in the body: otherwise both searches give npos, and npos + 2
  // wraps round to 1.
  return body.find("\n\n", body.find(text)) + 2;
}

// A delta holds exactly one kind of thing.
void ExpectOneKind(const StreamDelta& d) {
  // Each term is a bool that adds 0 or 1, so an empty delta (0) fails just as a mixed one (2 or
  // more) does.
  const int kinds = !d.Content.empty() + !d.ReasoningContent.empty() + d.ToolCallStarted + d.Done;
  EXPECT_EQ(kinds, 1);
  // Finished calls travel only on the final delta. The one that announces a call's start has no
  // ToolCalls yet, because its arguments are still arriving.
  if (!d.Done) {
    EXPECT_THAT(d.ToolCalls, IsEmpty());
  }
}

// Checks one streamed turn from three sides: the deltas in the order the callback saw them, the
// response put together from them, and the request the server recorded.
TEST(OpenAIProviderLive, StreamedTurnDeliversDeltasInOrderAndExactToolCalls) {
  FakeOpenAIServer server(kOpenAIKey);
  server.Enqueue(TurnReply());
  // The extra slash must be dropped by the provider. Left in, it would show up in resp->Provider
  // and double the slash in the request path, both compared further down.
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL() + "/", "default-model");
  Deltas deltas;
  auto resp = provider->CallStream(Context::Background(), ToolRequest(), deltas.Callback());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(server.Problems(), IsEmpty());

  // Flattens the deltas to labels so that one comparison covers kind, text and order. ElementsAre
  // also fixes the number: the three argument fragments of the tool call may yield a single "tool"
  // entry, and nothing may follow "done".
  std::vector<std::string> order;
  for (const auto& d : deltas.all) {
    ExpectOneKind(d);
    if (!d.ReasoningContent.empty()) order.push_back("r:" + d.ReasoningContent);
    if (!d.Content.empty()) order.push_back("c:" + d.Content);
    if (d.ToolCallStarted) order.push_back("tool");
    if (d.Done) order.push_back("done");
  }
  EXPECT_THAT(order, ElementsAre("r:用户要读", "r:文件。", "c:好的，", "c:我来读。", "tool", "done"));
  const StreamDelta& last = deltas.all.back();
  ASSERT_EQ(last.ToolCalls.size(), 1u);
  EXPECT_EQ(last.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(last.ToolCalls[0].Name, "read_file");
  EXPECT_EQ(last.ToolCalls[0].Params, J(R"({"path":"目录/报告.txt"})"));

  EXPECT_EQ(resp->Content, "好的，我来读。");
  EXPECT_EQ(resp->ReasoningContent, "用户要读文件。");
  EXPECT_EQ(resp->ToolCalls.size(), 1u);
  EXPECT_EQ(resp->InputTokens, 120);
  EXPECT_EQ(resp->OutputTokens, 30);
  EXPECT_EQ(resp->TokensUsed, 150);
  // The model named in the request wins over the "default-model" given to the provider.
  EXPECT_EQ(resp->Model, "deepseek-chat");
  EXPECT_EQ(resp->Provider, server.BaseURL()) << "trailing / removed";

  // What went over the wire.
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kOpenAIKey);
  EXPECT_EQ(requests[0].Header("Accept-Language"), "zh-CN");
  EXPECT_EQ(requests[0].Header("Connection"), "close");
  const Json body = server.ChatBodies().at(0);
  EXPECT_EQ(body["model"], "deepseek-chat");
  // The system prompt is no separate field on the wire; it becomes the first message, ahead of the
  // user's.
  EXPECT_EQ(body["messages"], J(R"([{"role":"system","content":"你是助手。"},{"role":"user","content":"读一下文件"}])"));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], J(R"({"include_usage":true})"));
  EXPECT_EQ(body["max_tokens"], 1024);
  // ToolRequest sets no temperature, and the body still has to carry an explicit 0.
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["tools"][0]["function"]["name"], "read_file");
}

// The same reply as in the streamed test, fetched in one piece, must give the same text,
// reasoning, calls and token total.
TEST(OpenAIProviderLive, BlockingCallReadsTheWholeAnswer) {
  FakeOpenAIServer server(kOpenAIKey);
  server.Enqueue(TurnReply());
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "default-model");
  Request req = ToolRequest();
  // An empty model makes the provider fall back to its default, which must then appear both in the
  // request body and in the response.
  req.Model = "";
  req.Temperature = 0.4;
  auto resp = provider->Call(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(server.Problems(), IsEmpty());
  EXPECT_EQ(resp->Content, "好的，我来读。");
  EXPECT_EQ(resp->ReasoningContent, "用户要读文件。");
  ASSERT_EQ(resp->ToolCalls.size(), 1u);
  EXPECT_EQ(resp->ToolCalls[0].Params, J(R"({"path":"目录/报告.txt"})"));
  EXPECT_EQ(resp->TokensUsed, 150);
  EXPECT_EQ(resp->Model, "default-model");
  const Json body = server.ChatBodies().at(0);
  EXPECT_EQ(body["model"], "default-model");
  EXPECT_EQ(body["temperature"], 0.4);
  // A blocking request leaves the two stream fields out altogether; sending `"stream": false`
  // would fail here.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("stream_options"));
}

TEST(OpenAIProviderLive, HistoryWithToolResultsIsAcceptedByTheServer) {
  FakeOpenAIServer server(kOpenAIKey);
  server.Enqueue(OpenAIReply().Content("文件内容是……"));
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  MessagePart text;
  text.Type = "text";
  text.Text = "看图";
  MessagePart image;
  image.Type = "image_url";
  image.URL = "https://example.com/a.png";
  Request req = ToolRequest();
  // This assistant turn has calls but no text, plus reasoning that must not be sent back. The
  // second call holds a default-constructed Json, that is null, to see how missing arguments are
  // written.
  req.Messages.push_back(Message{"assistant", "", "想过了", {}, {{"call_1", "read_file", J(R"({"path":"a"})")},
                                                              {"call_2", "read_file", Json()}}, ""});
  // The results follow the assistant turn in call order, and each names the id of the call it
  // answers: call_1, then call_2.
  req.Messages.push_back(Message{"tool", "第一份", "", {}, {}, "call_1"});
  req.Messages.push_back(Message{"tool", "第二份", "", {}, {}, "call_2"});
  req.Messages.push_back(Message{"user", "", "", {text, image}, {}, ""});
  auto resp = provider->Call(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_THAT(server.Problems(), IsEmpty());
  const Json messages = server.ChatBodies().at(0)["messages"];
  // Two messages come from ToolRequest (system prompt and user) and four are added above, so index
  // 2 is the assistant turn, 3 and 4 are the tool results and 5 is the message with the picture.
  ASSERT_EQ(messages.size(), 6u);
  // Empty text beside tool calls is sent as null, not as an empty string.
  EXPECT_EQ(messages[2]["content"], nullptr);
  // Arguments are a string holding JSON, so a null value arrives as the four letters "null" and
  // not as a JSON null.
  EXPECT_EQ(messages[2]["tool_calls"][1]["function"]["arguments"], "null");
  EXPECT_FALSE(messages[2].contains("reasoning_content"));
  EXPECT_EQ(messages[4], J(R"({"role":"tool","tool_call_id":"call_2","content":"第二份"})"));
  EXPECT_EQ(messages[5]["content"][1]["image_url"]["url"], "https://example.com/a.png");
}

// The same answer whatever way the server's bytes are cut: at every offset of the event
// stream, and in pieces of every small size (multi-byte characters split included).
TEST(OpenAIProviderLive, StreamSplitAnywhereGivesTheSameTurn) {
  // A single server and provider serve every split. Each run queues exactly one reply and makes
  // exactly one call, which keeps the queue in step with the calls.
  FakeOpenAIServer server(kOpenAIKey);
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  // Only its length is used, as the range of cut positions, so it has to be the stream of the same
  // TurnReply that the runs send.
  const std::string body = TurnReply().StreamBody("deepseek-chat", true);
  // The level belongs to the log module and not to this test, so the old value is kept and put
  // back after the loops.
  const log::Level level = log::MinLevel();
  log::SetMinLevel(log::Level::kError);  // thousands of calls; their records are not the point here

  // An ASSERT inside this lambda leaves only the lambda, not the test. That is why the loop over
  // offsets asks HasFailure() after each run.
  auto run = [&](OpenAIReply reply, const std::string& what) {
    server.Enqueue(std::move(reply));
    Deltas deltas;
    auto resp = provider->CallStream(Context::Background(), ToolRequest(), deltas.Callback());
    ASSERT_TRUE(resp) << what << ": " << resp.error().text();
    EXPECT_EQ(deltas.Reasoning(), "用户要读文件。") << what;
    EXPECT_EQ(deltas.Content(), "好的，我来读。") << what;
    // A cut inside the tool call's events must not announce the same call twice.
    EXPECT_EQ(deltas.Count(&StreamDelta::ToolCallStarted), 1) << what;
    // An ASSERT because the next lines read all.back(), which needs at least one delta.
    ASSERT_EQ(deltas.Count(&StreamDelta::Done), 1) << what;
    ASSERT_EQ(deltas.all.back().ToolCalls.size(), 1u) << what;
    EXPECT_EQ(deltas.all.back().ToolCalls[0].Params, J(R"({"path":"目录/报告.txt"})")) << what;
    EXPECT_EQ(resp->TokensUsed, 150) << what;
  };
  // From 1 to size - 1, so there is at least one byte on either side of the cut. Offsets that fall
  // inside a Chinese character, three bytes in UTF-8, are among them.
  for (size_t at = 1; at < body.size(); ++at) {
    run(TurnReply().SplitAt(at), "split at " + std::to_string(at));
    // One bad offset is enough; without the break thousands more runs could report the same
    // failure.
    if (::testing::Test::HasFailure()) break;
  }
  // At size 1 each byte comes alone, so every multi-byte character and every event separator is
  // spread over several reads. Sizes 2 to 16 move the cuts relative to both.
  for (size_t size = 1; size <= 16; ++size) run(TurnReply().PieceSize(size), "pieces of " + std::to_string(size));
  log::SetMinLevel(level);
  EXPECT_THAT(server.Problems(), IsEmpty());
}

TEST(OpenAIProviderLive, ToolCallJSONAsContentWithoutTools) {
  // Without tools the fragments are not recognised as a call start: they reach the caller
  // as text, and the native calls still come back.
  FakeOpenAIServer server(kOpenAIKey);
  // The arguments are complete in one fragment here, so what the test sees depends on the empty
  // tool list and not on reassembly.
  server.Enqueue(OpenAIReply().ToolCall(0, "c1", "f", "{}"));
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  Request req = ToolRequest();
  req.Tools.clear();
  Deltas deltas;
  auto resp = provider->CallStream(Context::Background(), req, deltas.Callback());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(deltas.Count(&StreamDelta::ToolCallStarted), 0);
  EXPECT_THAT(deltas.Content(), HasSubstr("\"function\""));
  EXPECT_EQ(resp->ToolCalls.size(), 1u);
  // The call is handed over in both places: in the response and on the final delta.
  EXPECT_EQ(deltas.all.back().ToolCalls.size(), 1u);
}

TEST(OpenAIProviderLive, StreamWithoutCallbackStillAnswers) {
  FakeOpenAIServer server(kOpenAIKey);
  server.Enqueue(TurnReply());
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  // A null callback is allowed. The provider still asks the server for a stream, as the last check
  // shows, and collects the answer into the response.
  auto resp = provider->CallStream(Context::Background(), ToolRequest(), nullptr);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Content, "好的，我来读。");
  EXPECT_EQ(server.ChatBodies().at(0)["stream"], true);
}

// ---- errors ----

TEST(OpenAIProviderLive, StatusErrorsKeepTheirTexts) {
  struct Case {
    const char* name;
    OpenAIReply reply;
    // The whole error text, compared for equality, so any change in wording shows up here.
    std::string want;
  };
  // The cases pin how the text is built. The message of an error object follows the status code,
  // Retry-After goes in front as "server asks to wait 7s: ", and a body that is no error object,
  // such as the HTML page, adds nothing. Even a 201 fails, so 2xx alone does not count as success.
  const std::vector<Case> cases = {
      {"rate limit",
       OpenAIReply::ErrorObject(429, "Rate limit reached for requests", "requests", {{"Retry-After", "7"}}),
       "server asks to wait 7s: API returned unexpected status code: 429: Rate limit reached for requests"},
      {"server error with an HTML body", OpenAIReply::Status(500, "<html><h1>502 Bad Gateway</h1></html>",
                                                             {{"Content-Type", "text/html"}}),
       "API returned unexpected status code: 500"},
      {"bad request", OpenAIReply::ErrorObject(400, "This model's maximum context length is 65536 tokens"),
       "API returned unexpected status code: 400: This model's maximum context length is 65536 tokens"},
      {"created is not ok either", OpenAIReply::Status(201, "{}"), "API returned unexpected status code: 201"},
  };
  for (bool stream : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " (stream)" : ""));
      // A new server for each case and mode, so a reply left unused by one case cannot answer the
      // next.
      FakeOpenAIServer server(kOpenAIKey);
      server.Enqueue(c.reply);
      auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
      Deltas deltas;
      auto resp = stream ? provider->CallStream(Context::Background(), ToolRequest(), deltas.Callback())
                         : provider->Call(Context::Background(), ToolRequest());
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), c.want);
      // Holds in both modes: a stream refused by its status must not have called the callback.
      EXPECT_THAT(deltas.all, IsEmpty());
    }
  }
}

TEST(OpenAIProviderLive, WrongKeyIsRejectedWithTheServersMessage) {
  // Nothing is queued: the server itself answers a key it does not know with 401. The expected
  // text shows where an error code goes, in brackets after the status and before the message.
  FakeOpenAIServer server(kOpenAIKey);
  auto provider = NewOpenAIProvider("sk-wrong", server.BaseURL(), "m");
  auto resp = provider->Call(Context::Background(), ToolRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "API returned unexpected status code: 401 (invalid_api_key): Incorrect API key provided.");
}

TEST(OpenAIProviderLive, HugeErrorBodyIsCappedAndTheErrorTextBounded) {
  // 20 MiB, to be sent once as plain text and once as the message of an error object.
  const std::string html(20 * 1024 * 1024, 'x');
  std::string message;
  // Two characters of three bytes each, 6 bytes a round. The case that takes the first 600000
  // bytes gets 100000 whole rounds and so starts out as valid UTF-8.
  for (int i = 0; i < 300000; ++i) message += "错误";  // 1.8 MB of message inside an error object
  struct Case {
    const char* name;
    OpenAIReply reply;
    // Only the beginning is compared, since the tail depends on where the message was shortened.
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"20 MB of text", OpenAIReply::Status(500, html), "API returned unexpected status code: 500"},
      {"20 MB error object", OpenAIReply::Status(503, base::DumpJson(Json{{"error", {{"message", html}}}})),
       "API returned unexpected status code: 503"},
      {"long message that fits the cap", OpenAIReply::ErrorObject(400, message.substr(0, 600000)),
       "API returned unexpected status code: 400: 错误错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer server(kOpenAIKey);
    server.Enqueue(c.reply);
    auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
    auto resp = provider->CallStream(Context::Background(), ToolRequest(), nullptr);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), StartsWith(c.want_prefix));
    // The constant bounds the server's message, and the 64 bytes are for the text around it: "API
    // returned unexpected status code: 400: " takes 42 of them.
    EXPECT_LE(resp.error().text().size(), kChatMaxErrorMessageBytes + 64);
    // Shortening at a byte count could split a three-byte character; the result has to end on a
    // character boundary.
    EXPECT_TRUE(base::ValidUTF8(resp.error().text()));
  }
}

TEST(OpenAIProviderLive, BrokenStreamsFailClearlyAfterTheirDeltas) {
  struct Case {
    const char* name;
    OpenAIReply reply;
    std::string want_prefix;
  };
  // Each reply begins with a complete event for 半, so the caller has received something before the
  // stream breaks. For the dropped connection EventEnd gives the end of the 句 event, and 9 bytes
  // less cuts inside it: the first event is whole and the second never completes.
  const std::vector<Case> cases = {
      {"malformed chunk", OpenAIReply().Content("半").RawData(R"({"choices":[{"index":0,"delta":{"content":)"),
       "error reading streaming response: invalid stream chunk: "},
      {"error object mid-stream", OpenAIReply().Content("半").RawData(R"({"error":{"message":"upstream overloaded"}})"),
       "error reading streaming response: stream error: upstream overloaded"},
      // The server's error may quote the key it was sent.
      {"error object quoting the key",
       OpenAIReply().Content("半").RawData(R"({"error":{"message":"quota exceeded for key )" + std::string(kOpenAIKey) +
                                           R"("}})"),
       "error reading streaming response: stream error: quota exceeded for key xxxxx"},
      {"chunk that is no JSON and quotes the key",
       OpenAIReply().Content("半").RawData(std::string("{error: key ") + kOpenAIKey), "error reading streaming response: invalid stream chunk: "},
      {"ends in order before [DONE]", OpenAIReply().Content("半").Truncated(),
       "error reading streaming response: stream ended before [DONE]"},
      {"connection dropped mid-stream",
       OpenAIReply().Content("半").Content("句").DropAfter(EventEnd(OpenAIReply().Content("半").Content("句"), "句") - 9),
       "error reading streaming response: answer cut: Post \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer server(kOpenAIKey);
    server.Enqueue(c.reply);
    auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
    Deltas deltas;
    auto resp = provider->CallStream(Context::Background(), ToolRequest(), deltas.Callback());
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), StartsWith(c.want_prefix));
    // Checked for every case, though only two of them echo the key: once in a well-formed error
    // object and once in a chunk that does not parse.
    EXPECT_THAT(resp.error().text(), ::testing::Not(HasSubstr(kOpenAIKey)));
    EXPECT_THAT(deltas.Content(), StartsWith("半")) << "deltas sent before the failure stand";
    EXPECT_EQ(deltas.Count(&StreamDelta::Done), 0) << "no final delta after a failure";
  }
}

// A web app's page where its API was expected is said to be one, streamed or not, rather than a
// cut answer or a parser's complaint; the API's own stream still answers.
TEST(OpenAIProviderLive, AWebPageIsNotAnAnswer) {
  const std::string page = "<!DOCTYPE html><html><head><title>Chat Web App</title></head><body></body></html>";
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "blocking");
    FakeOpenAIServer server(kOpenAIKey);
    // Status 200 gets past the status check, so the provider must recognise the page by other
    // means. The error quotes the content type, charset included.
    server.Enqueue(OpenAIReply::Status(200, page, {{"Content-Type", "text/html; charset=utf-8"}}));
    auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
    auto resp = stream ? provider->CallStream(Context::Background(), ToolRequest(), nullptr)
                       : provider->Call(Context::Background(), ToolRequest());
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), StartsWith("not an API: status 200 with a web page (text/html; charset=utf-8)"));
  }
  FakeOpenAIServer api(kOpenAIKey);
  api.Enqueue(TurnReply());
  auto provider = NewOpenAIProvider(kOpenAIKey, api.BaseURL(), "m");
  auto answer = provider->CallStream(Context::Background(), ToolRequest(), nullptr);
  ASSERT_TRUE(answer) << answer.error().text();
}

TEST(OpenAIProviderLive, BlockingAnswerCutShortFails) {
  FakeOpenAIServer server(kOpenAIKey);
  // The connection drops after 40 bytes, before the body is complete. The error must say so rather
  // than pass on a partial answer, and it begins "error reading response", where a stream has
  // "error reading streaming response".
  server.Enqueue(OpenAIReply().Content("答案").DropAfter(40));
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  auto resp = provider->Call(Context::Background(), ToolRequest());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().text(), StartsWith("error reading response: answer cut: Post \""));
}

TEST(OpenAIProviderLive, ConfigurationErrorsNeedNoNetwork) {
  // Present as a witness: it lends its address to the first two cases, and its empty request list
  // at the end shows that nothing was sent.
  FakeOpenAIServer server(kOpenAIKey);
  struct Case {
    // Creating a provider with bad settings succeeds; the error comes out of the call, which is
    // why the table can hold ready-made providers.
    std::shared_ptr<OpenAIProvider> provider;
    std::string model;
    std::string want;
  };
  // In the second case both the default model and the request's model are blanks only, and that
  // counts as no model at all.
  const std::vector<Case> cases = {
      {NewOpenAIProvider("", server.BaseURL(), "m"), "", "openai API key not configured"},
      {NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "  "), " ", "openai model not configured"},
      {NewOpenAIProvider(kOpenAIKey, "ftp://127.0.0.1/v1", "m"), "",
       "initialize openai provider: base URL \"ftp://127.0.0.1/v1\" is not an http or https address"},
      // One slash after the scheme: the address is refused, and its password not shown.
      {NewOpenAIProvider(kOpenAIKey, "https:/user:s3cret@127.0.0.1/v1", "m"), "",
       "initialize openai provider: base URL \"https:/xxxxx@127.0.0.1/v1\" is not an http or https address"},
  };
  for (const Case& c : cases) {
    Request req = ToolRequest();
    req.Model = c.model;
    Deltas deltas;
    auto resp = c.provider->CallStream(Context::Background(), req, deltas.Callback());
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), c.want);
    EXPECT_THAT(deltas.all, IsEmpty());
  }
  EXPECT_THAT(server.Requests(), IsEmpty());
  // An empty base URL selects the built-in default address, unlike an empty key, which is an
  // error.
  EXPECT_EQ(NewOpenAIProvider(kOpenAIKey, "", "m")->baseURL(), kOpenAIDefaultBaseURL);
  EXPECT_EQ(NewOpenAIProvider(kOpenAIKey, "http://h/v1///", " m ")->model(), "m");
}

TEST(OpenAIProviderLive, UnreachableServer) {
  std::string url;
  {
    // The server lives just long enough to give out an address. Once the block ends it is
    // destroyed, so the URL is well formed but nobody listens there.
    FakeOpenAIServer gone(kOpenAIKey);
    url = gone.BaseURL();
  }
  auto resp = NewOpenAIProvider(kOpenAIKey, url, "m")->Call(Context::Background(), ToolRequest());
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().text(), StartsWith("network error: failed to reach API server: Post \"" + url));
  // Callers can tell this apart by its kind without reading the text.
  EXPECT_TRUE(is(resp.error(), ErrorKind::kUnavailable));
}

// Each way of not reaching the server keeps its own cause: a name no resolver knows, and a
// redirect to another server (the key is meant for this one only).
TEST(OpenAIProviderLive, UnreachableServerKeepsItsCause) {
  // The .invalid domain is reserved and never resolves, so this fails at name lookup without
  // depending on a real host.
  auto nohost = NewOpenAIProvider(kOpenAIKey, "http://no-such-host.invalid/v1", "m")
                    ->CallStream(Context::Background(), ToolRequest(), nullptr);
  ASSERT_FALSE(nohost);
  EXPECT_THAT(nohost.error().text(), StartsWith("network error: failed to reach API server: Post \"http://no-such-host.invalid/v1/chat/completions\": "));
  EXPECT_THAT(nohost.error().text(), HasSubstr("no-such-host.invalid"));

  // 307 asks the client to repeat the POST elsewhere. The target has a different host and port, so
  // following it would carry the Authorization header to another server.
  kelvanto::testing::FakeHttpServer redirecting([](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
    w.Respond(307, "", {{"Location", "http://127.0.0.2:9/v1/chat/completions"}});
  });
  // This plain server's address has no /v1 and it is added by hand; FakeOpenAIServer's own address
  // already ends with it.
  auto moved = NewOpenAIProvider(kOpenAIKey, redirecting.BaseURL() + "/v1", "m")
                   ->CallStream(Context::Background(), ToolRequest(), nullptr);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().text(), HasSubstr("redirect to another origin refused"));
}

// ---- time-outs and cancellation ----

// A streamed answer that lasts longer than the time-out but never falls silent for that
// long completes; the same pacing on a blocking answer exceeds the whole-exchange bound.
TEST(OpenAIProviderLive, TimeoutBoundsSilenceNotTheLengthOfAStream) {
  FakeOpenAIServer server(kOpenAIKey);
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  // One setting for both halves of the test: for the stream it limits each silence, for the
  // blocking call the whole exchange.
  provider->WithTimeout(std::chrono::milliseconds(700));
  OpenAIReply slow;
  // Thirty events with 60 ms pauses take about 1.8 s, well over the 700 ms limit, while no single
  // gap comes near it.
  for (int i = 0; i < 30; ++i) slow.Content("字");
  slow.PauseBetweenPieces(std::chrono::milliseconds(60));  // about 2 s in all

  server.Enqueue(slow);
  Deltas deltas;
  auto resp = provider->CallStream(Context::Background(), ToolRequest(), deltas.Callback());
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(base::RuneCount(resp->Content), 30u);

  // A copy, so the pacing stays, now cut into 20-byte pieces to spread the blocking body over many
  // pauses. Twelve of them make 720 ms and pass the limit.
  server.Enqueue(OpenAIReply(slow).PieceSize(20));
  resp = provider->Call(Context::Background(), ToolRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "request timeout: API call exceeded deadline");
  EXPECT_TRUE(is(resp.error(), ErrorKind::kDeadline));
}

TEST(OpenAIProviderLive, SilentServersTimeOut) {
  struct Case {
    const char* name;
    OpenAIReply reply;
    bool stream;
    std::string want_prefix;
  };
  // The text depends on how far the exchange got. Without a head it is a plain time-out; after the
  // head it is a failed read of the stream. The error kind checked below is kDeadline for all
  // three.
  const std::vector<Case> cases = {
      {"no head, streaming", OpenAIReply().StallBeforeHead(), true, "request timeout: API call exceeded deadline"},
      {"no head, blocking", OpenAIReply().StallBeforeHead(), false, "request timeout: API call exceeded deadline"},
      {"silence after the head", OpenAIReply().StallAfterHead(), true,
       "error reading streaming response: answer cut: Post \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer server(kOpenAIKey);
    server.Enqueue(c.reply);
    auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
    provider->WithTimeout(std::chrono::milliseconds(300));
    auto resp = c.stream ? provider->CallStream(Context::Background(), ToolRequest(), nullptr)
                         : provider->Call(Context::Background(), ToolRequest());
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().text(), StartsWith(c.want_prefix));
    EXPECT_TRUE(is(resp.error(), ErrorKind::kDeadline));
  }
}

TEST(OpenAIProviderLive, CallerCancellationAndDeadline) {
  FakeOpenAIServer server(kOpenAIKey);
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");

  // Cancelled by the caller while the stream is running.
  OpenAIReply slow = OpenAIReply().Content("一").Content("二");
  // The first event arrives whole, then the server pauses for 30 seconds. The cancellation has to
  // interrupt that wait; a provider that noticed it only at the next bytes would hold the test up
  // for that long.
  server.Enqueue(OpenAIReply(slow).SplitAt(EventEnd(slow, "一")).PauseBetweenPieces(std::chrono::seconds(30)));
  auto [ctx, cancel] = Context::Background().WithCancel();
  Deltas deltas;
  // Cancels from inside the callback, while CallStream is still running, and only after storing
  // the delta. The call must then end with an error and without a final delta.
  auto resp = provider->CallStream(ctx, ToolRequest(), [&](const StreamDelta& d) {
    deltas.all.push_back(d);
    cancel();
  });
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "request cancelled");
  EXPECT_TRUE(is(resp.error(), ErrorKind::kCanceled));
  EXPECT_EQ(deltas.Count(&StreamDelta::Done), 0);

  // The caller's own deadline passes while waiting for the answer.
  server.Enqueue(OpenAIReply().StallBeforeHead());
  // The deadline comes from the context here, not from the provider's own setting, and the error
  // text is the same for both.
  resp = provider->Call(Context::Background().WithTimeout(std::chrono::milliseconds(200)), ToolRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "request timeout: API call exceeded deadline");

  // Already cancelled: nothing is sent.
  const size_t before = server.Requests().size();
  // Uses the context cancelled in the first part; a cancelled context stays cancelled.
  resp = provider->Call(ctx, ToolRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "request cancelled");
  EXPECT_EQ(server.Requests().size(), before);
}

// ---- log records ----

class MemorySink : public log::Sink {
 public:
  // Locked so that a record may be written on one thread while Records() reads on another. The
  // line is copied because a string_view does not own its text.
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return Ok();
  }
  // Returns parsed copies, so the caller can go through them without holding the lock. Each stored
  // line must be one complete JSON document.
  std::vector<Json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : lines_) out.push_back(J(l));
    return out;
  }

 private:
  // Mutable because Records() is const and still has to lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(OpenAIProviderLive, TraceRecordsWithoutTheKey) {
  FakeOpenAIServer server(kOpenAIKey);
  // The three replies are used up in the order queued, one by each of the three calls below: a
  // success, a 429 and an error in mid-stream.
  server.Enqueue(TurnReply());
  server.Enqueue(OpenAIReply::ErrorObject(429, "slow down"));
  // An error inside the stream that quotes the key: every record of it shows the key masked.
  server.Enqueue(OpenAIReply().Content("半").RawData(R"({"error":{"message":"quota exceeded for key )" +
                                                     std::string(kOpenAIKey) + R"("}})"));
  // Shared with the logger, so the records can still be read here after Reset().
  auto sink = std::make_shared<MemorySink>();
  log::Install(sink);
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "default-model");
  ASSERT_TRUE(provider->CallStream(Context::Background(), ToolRequest(), nullptr));
  ASSERT_FALSE(provider->Call(Context::Background(), ToolRequest()));
  ASSERT_FALSE(provider->CallStream(Context::Background(), ToolRequest(), nullptr));
  log::Reset();

  std::vector<std::string> messages;
  std::string trace_id;
  for (const Json& r : sink->Records()) {
    const std::string message = r.value("message", "");
    messages.push_back(message);
    EXPECT_THAT(base::DumpJson(r), ::testing::Not(HasSubstr(kOpenAIKey)));
    EXPECT_EQ(r.value("adapter", ""), "OpenAICompatible") << message;
    // Remembers the id of the latest request. This works because the calls run one after another,
    // so a later record with status 200 belongs to the start seen last.
    if (message == "llm http request start") {
      trace_id = r.value("traceID", "");
      EXPECT_EQ(r.value("path", ""), "/v1/chat/completions");
      // This record has the provider's default model although the request names another; the
      // "generate done" record below has the request's name.
      EXPECT_EQ(r.value("model", ""), "default-model");
      // The fallback is true, so a record that lacks the field fails the check as well.
      EXPECT_EQ(r.value("deepSeekThinkingConfigured", true), false);
    }
    // Two of the three responses have status 200: the good stream, which must end with "eof", and
    // the one with an error inside, which must say "read_error". The error field tells which one
    // this is.
    if (message == "llm http response body finished" && r.value("statusCode", 0) == 200) {
      EXPECT_EQ(r.value("traceID", ""), trace_id);
      EXPECT_EQ(r.value("reason", ""), r.contains("error") ? "read_error" : "eof");
      EXPECT_GT(r.value("bodyBytes", 0), 0);
    }
    if (message == "llm http response headers" && r.value("statusCode", 0) == 429) {
      EXPECT_EQ(r.value("level", ""), "warn");
    }
    if (message == "llm provider generate done") {
      EXPECT_EQ(r.value("model", ""), "deepseek-chat");
      EXPECT_EQ(r.value("tokens", 0), 150);
      EXPECT_EQ(r.value("streamChunks", 0), 2) << "content chunks only";
    }
  }
  // The exact sequence: six records for the good stream, five for the 429, six for the broken
  // stream. The 429 has no "first chunk" record, as its body is never read as a stream. A record
  // added to or removed from the provider changes this list.
  EXPECT_THAT(messages, ElementsAre("llm provider generate start", "llm http request start", "llm http response headers",
                                    "llm provider stream first chunk", "llm http response body finished",
                                    "llm provider generate done", "llm provider generate start",
                                    "llm http request start", "llm http response headers",
                                    "llm http response body finished", "llm provider generate failed",
                                    "llm provider generate start", "llm http request start", "llm http response headers",
                                    "llm provider stream first chunk", "llm http response body finished",
                                    "llm provider generate failed"));
  // The counterpart of the leak check above: leaving the error out of the log would satisfy that
  // one, but not this.
  const std::string all = base::DumpJson(Json(sink->Records()));
  EXPECT_THAT(all, HasSubstr("quota exceeded for key xxxxx")) << "the error itself is recorded";
}

TEST(OpenAIProviderLive, EveryRequestOnItsOwnConnection) {
  FakeOpenAIServer server(kOpenAIKey);
  server.Enqueue(OpenAIReply().Content("a"));
  server.Enqueue(OpenAIReply().Content("b"));
  auto provider = NewOpenAIProvider(kOpenAIKey, server.BaseURL(), "m");
  // One blocking and one streamed call through the same provider, so neither mode may reuse the
  // connection of the other.
  ASSERT_TRUE(provider->Call(Context::Background(), ToolRequest()));
  ASSERT_TRUE(provider->CallStream(Context::Background(), ToolRequest(), nullptr));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

}  // namespace
}  // namespace kelvanto::models
