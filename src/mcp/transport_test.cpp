#include "mcp/transport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "mcp/sse_client.h"

namespace kelvanto::mcp {
namespace {

Json J(std::string_view text) { return *base::ParseJson(text); }

TEST(Exchange, InitializeParams) {
  EXPECT_EQ(base::DumpJson(InitializeParams()),
            R"({"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"kelvanto","version":"1.0.0"}})");
}

TEST(Exchange, ToolResults) {
  struct Case {
    const char* result;
    const char* want;  // the value as JSON, or the error text after "error: "
  };
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})", R"("ab")"},
      {R"({"content":[{"type":"image","data":"x"}]})", R"({"content":[{"type":"image","data":"x"}]})"},
      {R"({"content":[{"type":"image","text":"t"},{"type":"text","text":"b"}],"isError":true})", "error: tool error: t"},
      {R"({"content":[{"type":"image"}],"isError":true})", "error: tool error: "},
      {R"({"content":[],"isError":true})", "error: tool returned error"},
      {R"({"isError":true})", "error: tool returned error"},
      {R"({"content":[{"type":"text","text":""}]})", R"({"content":[{"type":"text","text":""}]})"},
      {R"({"content":"oops","isError":true})", R"({"content":"oops","isError":true})"},
      {R"({"content":[{"type":"text","text":5}]})", R"({"content":[{"type":"text","text":5}]})"},
      {R"([1,2])", R"([1,2])"},
      {R"("plain")", R"("plain")"},
      {"null", "null"},
  };
  for (const Case& tc : cases) {
    Json in = J(tc.result);
    auto out = DecodeToolResult(&in);
    std::string got = out ? base::DumpJson(*out) : "error: " + out.error().text();
    EXPECT_EQ(got, tc.want) << tc.result;
  }
  auto none = DecodeToolResult(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

TEST(Exchange, ToolLists) {
  Json ok = J(R"({"tools":[{"name":"a","description":"d","inputSchema":{"type":"object"}},{"name":"b"}],"nextCursor":"c"})");
  auto tools = DecodeToolList(&ok);
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0], (ToolSchema{"a", "d", J(R"({"type":"object"})")}));
  EXPECT_EQ((*tools)[1], (ToolSchema{"b", "", std::nullopt}));
  for (const char* empty : {"{}", R"({"tools":null})", "null"}) {
    Json j = J(empty);
    auto r = DecodeToolList(&j);
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty());
  }
  for (const char* bad : {"[]", R"({"tools":{}})", R"({"tools":[{"name":1}]})", R"({"tools":[3]})"}) {
    Json j = J(bad);
    EXPECT_FALSE(DecodeToolList(&j)) << bad;
  }
}

TEST(Exchange, RequestFailuresAreWrappedPerMethod) {
  RequestFn failing = [](const Context&, std::string_view, const Json*) -> Result<Json> { return Err("down"); };
  Status init = RunInitialize(Context::Background(), failing, [](const Context&) { return Ok(); });
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "initialize: down");
  auto list = RunListTools(Context::Background(), failing, "parse tools/list");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "tools/list: down");
  auto call = RunCallTool(Context::Background(), failing, "echo", Json::object());
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), "tools/call echo: down");

  RequestFn odd = [](const Context&, std::string_view, const Json*) -> Result<Json> { return Json("text"); };
  auto bad = RunListTools(Context::Background(), odd, "parse tools/list result");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse tools/list result: ")) << bad.error().text();

  std::string sent;
  RequestFn record = [&](const Context&, std::string_view m, const Json* p) -> Result<Json> {
    sent = std::string(m) + " " + base::DumpJson(*p);
    return Json::object();
  };
  Json args = {{"message", "hi"}};
  ASSERT_TRUE(RunCallTool(Context::Background(), record, "echo", args));
  EXPECT_EQ(sent, R"(tools/call {"name":"echo","arguments":{"message":"hi"}})");
}

// A sender held until released, counting what it sent.
struct HeldSender {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  size_t sent = 0;
  Status Send(const Context& ctx, const std::string&) {
    std::unique_lock lock(mu);
    ++sent;
    cv.notify_all();
    cv.wait(lock, [&] { return released || ctx.Done(); });
    return Ok();
  }
  void WaitSent(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return sent >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(Answerer, AnswersWaitingForAPeerThatTakesNoneAreBounded) {
  struct Case {
    size_t posts, answer_bytes, want_sent;
  };
  // With one answer in the send that hangs, at most 4 wait (by count, or by bytes: 3 of 40);
  // fewer are all sent.
  for (const Case tc : {Case{3, 10, 3}, Case{10'000, 10, 5}, Case{100, 40, 4}}) {
    HeldSender peer;
    {
      Answerer answers([&](const Context& ctx, const std::string& text) { return peer.Send(ctx, text); }, 4, 120,
                       std::chrono::milliseconds(50));
      answers.Post(std::string(tc.answer_bytes, 'a'));
      peer.WaitSent(1);
      for (size_t i = 1; i < tc.posts; ++i) answers.Post(std::string(tc.answer_bytes, 'a'));
      peer.Release();
      peer.WaitSent(tc.want_sent);
    }  // Stop: whatever was still queued is dropped, the thread joined
    EXPECT_EQ(peer.sent, tc.want_sent) << tc.posts;
  }
}

// Every transport reads a server's text this way: what answers no waiting call is passed over.
TEST(Dispatch, StrayRepliesArePassedOverAndABatchIsRoutedMemberByMember) {
  jsonrpc::PendingCalls pending;
  std::vector<std::string> answered;
  std::mutex mu;
  std::condition_variable cv;
  Answerer answers([&](const Context&, const std::string& text) {
    std::lock_guard lock(mu);
    answered.push_back(text);
    cv.notify_all();
    return Ok();
  });
  auto call = pending.Add(7);
  for (const char* stray : {R"({"jsonrpc":"2.0","id":18446744073709551621,"result":{}})",
                            R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})",
                            R"({"jsonrpc":"2.0","id":1e300,"result":{}})", R"({"jsonrpc":"2.0","id":"3","result":{}})",
                            R"({"jsonrpc":"2.0","id":8,"error":"no"})", "[]"}) {
    EXPECT_EQ(Dispatch(stray, pending, answers, {}), Dispatched::kHandled) << stray;
  }
  EXPECT_EQ(Dispatch("not json", pending, answers, {}), Dispatched::kNotJson);
  EXPECT_EQ(Dispatch(R"({"id":7,"result":{}})", pending, answers, {}, /*need_marker=*/true), Dispatched::kNoMarker);
  EXPECT_EQ(Dispatch(R"([{"jsonrpc":"2.0","id":7,"method":"ping"},{"jsonrpc":"2.0","id":7,"result":{"n":1}}])", pending,
                     answers, {}),
            Dispatched::kHandled);
  auto reply = call->Wait(Context::Background());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->result, J(R"({"n":1})"));
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return !answered.empty(); });
  EXPECT_EQ(answered, std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{}})"});

  // A reply that names a waiting call but does not decode fails that call, and only it.
  auto named = pending.Add(9);
  auto other = pending.Add(10);
  EXPECT_EQ(Dispatch(R"([{"jsonrpc":"2.0","id":9,"error":"denied"}])", pending, answers, {}), Dispatched::kHandled);
  auto failed = named->Wait(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("unreadable reply: ")) << failed.error().text();
  auto untouched = other->Wait(Context::Background(), std::chrono::milliseconds(0));
  ASSERT_FALSE(untouched);
  EXPECT_EQ(untouched.error().text(), "timeout waiting for response");
}

// A reply id is a JSON number: "3.0" names call 3, in a text of its own as in a batch.
TEST(Dispatch, AReplyIdWrittenAsAWholeFloatReachesItsCall) {
  jsonrpc::PendingCalls pending;
  Answerer answers([](const Context&, const std::string&) { return Ok(); });
  for (const char* text : {R"({"jsonrpc":"2.0","id":3.0,"result":{"n":1}})", R"([{"jsonrpc":"2.0","id":3e0,"result":{"n":1}}])"}) {
    auto call = pending.Add(3);
    EXPECT_EQ(Dispatch(text, pending, answers, {}), Dispatched::kHandled) << text;
    auto reply = call->Wait(Context::Background(), std::chrono::milliseconds(0));
    ASSERT_TRUE(reply) << text << ": " << reply.error().text();
    EXPECT_EQ(reply->result, J(R"({"n":1})"));
  }
}

// A quoted reply is cut to what is shown, then masked: a credential that begins before the
// cut is hidden, and the rest of a long text costs nothing.
TEST(Exchange, QuotedStartMasksWhatItShows) {
  const base::SecretMask secrets = SecretsOf({}, {{"Authorization", "Bearer tok-0123456789abcdef"}});
  const std::string at_cut = std::string(190, 'a') + "tok-0123456789abcdef" + std::string(20u << 20, 'b');
  EXPECT_EQ(QuotedStart(at_cut, secrets), "\"" + std::string(190, 'a') + "xxxxx" + std::string(5, 'b') + "\"...");
  EXPECT_EQ(QuotedStart("  short tok-0123456789abcdef  ", secrets), R"("short xxxxx")");
  EXPECT_EQ(ShownStart("busy", secrets), "busy");
  EXPECT_EQ(MaskedLine(std::string(5000, 'c') + "tok-0123456789abcdef", secrets), std::string(4096, 'c') + "...[truncated]");
  EXPECT_EQ(MaskedLine(" tok-0123456789abcdef ", secrets), "xxxxx");
}

TEST(Exchange, TruncateLine) {
  EXPECT_EQ(TruncateLine("  banner \n"), "banner");
  EXPECT_EQ(TruncateLine(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(TruncateLine(std::string(10000, 'a')), std::string(4096, 'a') + "...[truncated]");
}

TEST(SseHelpers, StreamableHTTPEndpointByPath) {
  struct Case {
    const char* url;
    bool want;
  };
  for (const Case& tc : {Case{"http://h/mcp", true}, Case{"http://h/mcp/", true}, Case{"http://h:3/mcp//?x=1", true},
                         Case{" http://h/mcp ", true}, Case{"http://h/MCP", false}, Case{"http://h/sse", false},
                         Case{"http://h/api/mcp", false}, Case{"http://h", false}, Case{"http://h/mcpx", false},
                         Case{"not a url", false}}) {
    EXPECT_EQ(IsLikelyStreamableHTTPEndpoint(tc.url), tc.want) << tc.url;
  }
}

TEST(SseHelpers, FallbackErrors) {
  for (const char* yes : {"Get \"http://h\": Empty reply from server", "Post \"u\": Recv failure: Connection reset by peer",
                          "x: unexpected EOF", "x: EOF", "http: server closed idle connection"}) {
    EXPECT_TRUE(IsStreamableHTTPGetFallbackError(Error(yes))) << yes;
  }
  for (const char* no : {"Get \"http://h\": Failed to connect to 127.0.0.1 port 1", "request timed out after 1s"}) {
    EXPECT_FALSE(IsStreamableHTTPGetFallbackError(Error(no))) << no;
  }
}

TEST(SseHelpers, ReplyInAnEventStreamBody) {
  const std::string body =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      ": comment\nid: 4\nevent: message\ndata:  {\"jsonrpc\":\"2.0\",\"id\":4,\n"
      "data: \"result\":{\"ok\":true}}\n\n";
  auto r = ParseSSERPCResponse(body, 4);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->result, J(R"({"ok":true})"));

  // The last event needs no blank line; other ids and other event names are passed over.
  auto last = ParseSSERPCResponse("event: other\ndata: {\"id\":2}\n\ndata: {\"id\":3}\n\ndata: {\"id\":2}", 2);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->has_value());
  auto none = ParseSSERPCResponse("data: {\"id\":3}\n\n", 2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto bad = ParseSSERPCResponse("data: not json\n\n", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse SSE JSON-RPC response: ")) << bad.error().text();
  auto long_line = ParseSSERPCResponse("data: " + std::string(70 * 1024, 'a') + "\n\n", 1);
  EXPECT_FALSE(long_line);

  // The parser's message may quote the reply to its last token: it is shown by its start, masked.
  const std::string key = "sk-sse-0123456789abcdef";
  const std::string big = R"({"jsonrpc":"2.0","id":1,"result":")" + key + std::string(4u << 20, 'a') + R"("} x)";
  auto stray = ParseSSERPCResponse("data: " + big + "\n\n", 1, 8u << 20, SecretsOf({}, {{"X-Api-Key", key}}));
  ASSERT_FALSE(stray);
  EXPECT_TRUE(stray.error().text().starts_with("parse SSE JSON-RPC response: ")) << stray.error().text().substr(0, 500);
  EXPECT_LT(stray.error().text().size(), 500u) << stray.error().text().substr(0, 500);
  EXPECT_EQ(stray.error().text().find(key.substr(0, 8)), std::string::npos) << stray.error().text().substr(0, 500);
}

TEST(SseHelpers, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(CanonicalHeaderKey("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace kelvanto::mcp
