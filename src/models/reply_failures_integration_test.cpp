// What the two back-ends make of replies that are no answer, of a server whose certificate
// cannot be trusted, of a body cut inside an event, of an answer stopped at the length limit,
// and what the manager does with a refusal's Retry-After: each against the loopback
// stand-ins, with the same case on both protocols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "models/anthropic.h"
#include "models/manager.h"
#include "models/openai.h"
#include "models/reply_errors.h"
#include "tests/support/fake_anthropic_server.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/tls_test_server.h"

namespace kelvanto::models {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::AnthropicFakeBlock;
using testing::AnthropicFakeReply;
using testing::FakeAnthropicServer;
using testing::FakeOpenAIServer;
using testing::OpenAIReply;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kKey = "sk-test";

Request Ask() {
  Request req;
  Message m;
  m.Role = "user";
  m.Content = "hello";
  req.Messages.push_back(std::move(m));
  return req;
}

// Streams one call; the text pieces it reported come back in `shown`.
Result<Response> Stream(Provider& p, std::string* shown = nullptr) {
  return p.CallStream(Context::Background(), Ask(), [shown](const StreamDelta& d) {
    if (shown) *shown += d.Content;
  });
}

class ReplyFailuresTest : public ::testing::Test {
 protected:
  ReplyFailuresTest() { log::Reset(); }
  ~ReplyFailuresTest() override { log::Reset(); }
  kelvanto::testing::StderrCapture quiet_;  // the providers' request traces
};

// 200 replies that hold no answer: named for what they are on both back-ends, never as an
// answer cut short (which a retry could mend).
TEST_F(ReplyFailuresTest, ABodyThatIsNoAnswerIsNamedSoOnBothBackEnds) {
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    std::string want;  // the start of the error text
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a proxy's sign-in page", "text/html; charset=utf-8",
       "<!DOCTYPE html><html><head><title>Sign in - Corp Proxy</title></head><body>Sign in</body></html>",
       "not an API: status 200 with a web page (text/html; charset=utf-8)", ""},
      {"a page sent as plain text", "text/plain", "<html><body>gateway login</body></html>",
       "not an API: status 200 with a web page (text/plain)", ""},
      {"plain text", "text/plain; charset=utf-8", "upstream busy, try later",
       "not an answer: status 200 with text/plain; charset=utf-8 where the API's answer was expected",
       "body: upstream busy, try later"},
      {"JSON of another shape", "application/json", R"({"error":{"message":"no healthy upstream"}})",
       "not an answer: status 200 with application/json", R"(body: {"error":{"message":"no healthy upstream"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer openai_server(std::string{kKey});
    openai_server.Enqueue(OpenAIReply::Status(200, c.body, {{"Content-Type", c.type}}));
    FakeAnthropicServer anthropic_server(std::string{kKey});
    AnthropicFakeReply page;
    page.body = c.body;
    page.content_type = c.type;
    anthropic_server.Push(page);

    auto openai = NewOpenAIProvider(std::string{kKey}, openai_server.BaseURL(), "m");
    auto anthropic = NewAnthropicProvider(std::string{kKey}, anthropic_server.BaseURL(), "m");
    for (auto [name, provider] : {std::pair<std::string, Provider*>{"openai", openai.get()},
                                  std::pair<std::string, Provider*>{"anthropic", anthropic.get()}}) {
      Result<Response> got = Stream(*provider);
      ASSERT_FALSE(got) << name;
      EXPECT_THAT(got.error().text(), StartsWith(c.want)) << name;
      if (!c.quoted.empty()) {
        EXPECT_THAT(got.error().text(), HasSubstr(c.quoted)) << name;
      }
      EXPECT_THAT(got.error().text(), Not(HasSubstr("stream ended before"))) << name << ": not a cut";
    }
  }

  // The blocking call of the Anthropic back-end names a page the same way.
  FakeAnthropicServer server(std::string{kKey});
  AnthropicFakeReply page;
  page.body = "<html><head><title>Sign in</title></head></html>";
  page.content_type = "text/html";
  server.Push(page);
  auto provider = NewAnthropicProvider(std::string{kKey}, server.BaseURL(), "m");
  Result<Response> got = provider->Call(Context::Background(), Ask());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), StartsWith("not an API: status 200 with a web page (text/html), body: <html>"));
}

// A server that ignores "stream" and sends its whole answer as JSON: the answer is read and
// shown, on both back-ends; an error object sent that way is still a failure.
TEST_F(ReplyFailuresTest, AWholeAnswerWhereAStreamWasAskedIsTheAnswer) {
  FakeOpenAIServer openai_server(std::string{kKey});
  openai_server.Enqueue(OpenAIReply::Status(
      200,
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"整段回答 whole"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":3}})",
      {{"Content-Type", "application/json; charset=utf-8"}}));
  FakeAnthropicServer anthropic_server(std::string{kKey});
  AnthropicFakeReply message;
  message.body = R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text",)"
                 R"("text":"整段回答 whole"}],"stop_reason":"end_turn","usage":{"input_tokens":5,"output_tokens":3}})";
  message.content_type = "application/json";
  anthropic_server.Push(message);

  auto openai = NewOpenAIProvider(std::string{kKey}, openai_server.BaseURL(), "m");
  auto anthropic = NewAnthropicProvider(std::string{kKey}, anthropic_server.BaseURL(), "m");
  for (auto [name, provider] : {std::pair<std::string, Provider*>{"openai", openai.get()},
                                std::pair<std::string, Provider*>{"anthropic", anthropic.get()}}) {
    std::string shown;
    Result<Response> got = Stream(*provider, &shown);
    ASSERT_TRUE(got) << name << ": " << got.error().text();
    EXPECT_EQ(got->Content, "整段回答 whole") << name;
    EXPECT_EQ(shown, "整段回答 whole") << name << ": the page sees the answer too";
    EXPECT_EQ(got->OutputTokens, 3) << name;
  }

  FakeAnthropicServer refusing(std::string{kKey});
  AnthropicFakeReply error;
  error.body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  error.content_type = "application/json";
  refusing.Push(error);
  auto provider = NewAnthropicProvider(std::string{kKey}, refusing.BaseURL(), "m");
  Result<Response> got = Stream(*provider);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), HasSubstr("Overloaded"));
}

TEST_F(ReplyFailuresTest, ASelfSignedCertificateIsNamedAsACertificateProblem) {
  kelvanto::testing::TlsTestServer tls;
  ASSERT_TRUE(tls.ready());
  auto openai = NewOpenAIProvider(std::string{kKey}, tls.BaseURL() + "/v1", "m");
  auto anthropic = NewAnthropicProvider(std::string{kKey}, tls.BaseURL(), "m");
  for (auto [name, provider] : {std::pair<std::string, Provider*>{"openai", openai.get()},
                                std::pair<std::string, Provider*>{"anthropic", anthropic.get()}}) {
    const int before = tls.handshakes();
    Result<Response> got = Stream(*provider);
    ASSERT_FALSE(got) << name;
    EXPECT_THAT(got.error().text(), HasSubstr("SSL certificate problem: self-signed certificate")) << name;
    EXPECT_GT(tls.handshakes(), before) << name << ": the server was reached; its certificate was refused";
  }
}

// A body that ends in good order in the middle of an event: the answer was cut there; the
// half event is not reported as malformed data.
TEST_F(ReplyFailuresTest, ABodyEndingInsideAnEventIsACutNotAParseError) {
  std::string shown;
  FakeOpenAIServer openai_server(std::string{kKey});
  const std::string head =
      R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"前半段"},"finish_reason":null}]})"
      "\n\n";
  openai_server.Enqueue(OpenAIReply::Status(
      200, head + R"(data: {"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"后)",
      {{"Content-Type", "text/event-stream"}}));
  auto openai = NewOpenAIProvider(std::string{kKey}, openai_server.BaseURL(), "m");
  Result<Response> got = Stream(*openai, &shown);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "error reading streaming response: stream ended before [DONE]");
  EXPECT_EQ(shown, "前半段");

  shown.clear();
  FakeAnthropicServer anthropic_server(std::string{kKey});
  AnthropicFakeReply reply = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"前半段", "后半段"})});
  const std::string bytes = FakeAnthropicServer::StreamBytes(reply);
  reply.body = bytes.substr(0, bytes.find("后半段") - 4);  // ends, in order, inside the second text delta
  anthropic_server.Push(reply);
  auto anthropic = NewAnthropicProvider(std::string{kKey}, anthropic_server.BaseURL(), "m");
  got = Stream(*anthropic, &shown);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read anthropic stream: stream ended before message_stop");
  EXPECT_EQ(shown, "前半段");
}

TEST_F(ReplyFailuresTest, AnAnswerStoppedAtTheTokenLimitSaysSoOnBothBackEnds) {
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "stopped by the limit" : "finished");
    FakeOpenAIServer openai_server(std::string{kKey});
    openai_server.Enqueue(OpenAIReply().Content("第一点……").Finish(limited ? "length" : "stop"));
    openai_server.Enqueue(OpenAIReply().Content("第一点……").Finish(limited ? "length" : "stop"));
    FakeAnthropicServer anthropic_server(std::string{kKey});
    AnthropicFakeReply reply = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"第一点……"})});
    std::string stream = FakeAnthropicServer::StreamBytes(reply, "m");
    std::string message = FakeAnthropicServer::MessageJson(reply, "m");
    if (limited) {
      stream.replace(stream.find("end_turn"), 8, "max_tokens");
      message.replace(message.find("end_turn"), 8, "max_tokens");
    }
    reply.body = stream;
    anthropic_server.Push(reply);
    reply.body = message;
    anthropic_server.Push(reply);

    auto openai = NewOpenAIProvider(std::string{kKey}, openai_server.BaseURL(), "m");
    auto anthropic = NewAnthropicProvider(std::string{kKey}, anthropic_server.BaseURL(), "m");
    for (auto [name, provider] : {std::pair<std::string, Provider*>{"openai", openai.get()},
                                  std::pair<std::string, Provider*>{"anthropic", anthropic.get()}}) {
      Result<Response> streamed = Stream(*provider);
      ASSERT_TRUE(streamed) << name << ": " << streamed.error().text();
      EXPECT_EQ(streamed->Content, "第一点……") << name;
      EXPECT_EQ(streamed->StoppedByLength, limited) << name << " streamed";
      Result<Response> whole = provider->Call(Context::Background(), Ask());
      ASSERT_TRUE(whole) << name << ": " << whole.error().text();
      EXPECT_EQ(whole->StoppedByLength, limited) << name << " blocking";
    }
  }
}

// The connection failing after the server's head has come is a cut answer on both back-ends,
// whatever the transport's words: a reset right after the head, and an event stream sent
// gzip-compressed that ends half way.
TEST_F(ReplyFailuresTest, AConnectionLostAfterTheHeadIsACutAnswer) {
  // 40 OpenAI events and [DONE], gzip-compressed.
  const std::string gz(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xa5\xd5\xbb\x0a\xc2\x40\x10\x46\xe1\x7e\x9f\x22\x4c\x6d"
    "\x91\x99\xf1\xba\xb5\xb6\xfa\x00\x21\x45\xc8\x2e\x18\x90\x44\x70\x0b\x21\xec\xbb\x6b\x6d\xe9\xa9"
    "\x87\xd3\x7d\xfc\x93\x86\x32\xc4\x66\x95\xf1\xbe\x4c\x63\x7e\x49\xec\x56\x99\xe6\x94\xdf\x12\xdb"
    "\x8d\xa4\xfc\x28\x83\xc4\xef\x79\x99\x4b\x9e\x8b\x44\x79\x4e\x79\xcc\x4d\xdb\x48\xad\x7d\x0d\x21"
    "\xfd\xd7\x2b\xec\x0d\xf6\x0e\xfb\x2d\xec\x77\xb0\xdf\xc3\xfe\x00\xfb\x23\xec\x4f\xd4\x0f\x06\x48"
    "\x05\x2a\x25\xa8\xd4\xa0\x52\x84\x4a\x15\x2a\x65\xa8\xd4\xa1\x52\x88\x4a\x25\x1a\x95\x68\x78\x0b"
    "\xa9\x44\xa3\x12\x8d\x4a\x34\x2a\xd1\xa8\x44\xa3\x12\x8d\x4a\x34\x2a\xd1\xa9\x44\xa7\x12\x1d\xbf"
    "\x65\x2a\xd1\xa9\x44\xa7\x12\x9d\x4a\x74\x2a\xd1\xa9\x44\xff\x91\xd8\x9d\x6f\xd7\x4b\x1f\xc2\x07"
    "\x9f\x7e\x4d\x8a\x2c\x0a\x00\x00",
      200);
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "gzip cut half way" : "reset after the head");
    kelvanto::testing::FakeHttpServer server([&](const kelvanto::testing::RecordedRequest&,
                                                 kelvanto::testing::ResponseWriter& w) {
      if (!compressed) {
        w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
        w.Drop();
        return;
      }
      w.WriteHead(200, {{"Content-Type", "text/event-stream"},
                        {"Content-Encoding", "gzip"},
                        {"Content-Length", std::to_string(gz.size())}});
      w.Write(std::string_view(gz).substr(0, gz.size() / 2));
      w.Close();
    });
    auto openai = NewOpenAIProvider(std::string{kKey}, server.BaseURL() + "/v1", "m");
    auto anthropic = NewAnthropicProvider(std::string{kKey}, server.BaseURL(), "m");
    const std::pair<Provider*, std::string> streamed[] = {{openai.get(), "error reading streaming response: answer cut: "},
                                                          {anthropic.get(), "read anthropic stream: answer cut: "}};
    for (const auto& [provider, want] : streamed) {
      Result<Response> got = Stream(*provider);
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), StartsWith(want));
    }
    const std::pair<Provider*, std::string> blocking[] = {{openai.get(), "error reading response: answer cut: "},
                                                          {anthropic.get(), "read anthropic response: answer cut: "}};
    for (const auto& [provider, want] : blocking) {
      Result<Response> got = provider->Call(Context::Background(), Ask());
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().text(), StartsWith(want));
    }
  }
}

// ---- Retry-After ----

std::string HttpDateIn(std::chrono::seconds from_now) {
  const auto at = std::chrono::system_clock::now() + from_now;
  // Whole seconds, rounded up: the refusal names a time at or after the lift.
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(at));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[64];
  std::strftime(out, sizeof(out), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

// A limit that lifts a while after the first request: before the lift every request is
// refused with a 429 whose Retry-After says how long to wait, after it the answer comes. The
// manager's waits are real here: the stand-in, not the test, decides whether a retry came
// too early (the usual back-off, 0.2 s and 0.4 s, would be refused twice and fail the call).
TEST_F(ReplyFailuresTest, ARefusalsRetryAfterIsWaitedForWithinTheBoundOnBothBackEnds) {
  struct Case {
    std::string name;
    std::function<std::string()> header;  // made at the first refusal
    std::chrono::seconds window;          // how long the limit holds from the first refusal
  };
  const std::vector<Case> cases = {
      {"seconds", [] { return std::string("2"); }, std::chrono::seconds(2)},
      // An HTTP date 3 s ahead, rounded up to the second; the limit lifts 2 s ahead.
      {"an HTTP date", [] { return HttpDateIn(std::chrono::seconds(3)); }, std::chrono::seconds(2)},
  };
  for (const Case& c : cases) {
    for (const std::string backend : {"openai", "anthropic"}) {
      SCOPED_TRACE(c.name + " on " + backend);
      std::mutex mu;
      std::optional<SteadyClock::time_point> lift;
      std::vector<bool> refused;  // per request, in order
      FakeOpenAIServer openai_server(std::string{kKey});
      FakeAnthropicServer anthropic_server(std::string{kKey});
      ProviderPtr provider;
      if (backend == "openai") {
        openai_server.SetResponder([&](const nlohmann::ordered_json&) {
          std::lock_guard lock(mu);
          if (!lift) lift = SteadyClock::now() + c.window;
          const bool refuse = SteadyClock::now() < *lift;
          refused.push_back(refuse);
          if (refuse)
            return OpenAIReply::ErrorObject(429, "Rate limit reached for requests", "requests",
                                            {{"Retry-After", c.header()}});
          return OpenAIReply().Content("limit lifted");
        });
        provider = NewOpenAIProvider(std::string{kKey}, openai_server.BaseURL(), "m");
      } else {
        // The stand-in refuses until the lift on its own; the lift starts now.
        lift = SteadyClock::now() + c.window;
        AnthropicFakeReply refusal = AnthropicFakeReply::HttpError(429, "rate_limit_error", "Number of requests has exceeded your rate limit");
        refusal.headers = {{"retry-after", c.header()}};
        anthropic_server.RefuseUntil(*lift, refusal);
        anthropic_server.Push(AnthropicFakeReply::Text("limit lifted"));
        provider = NewAnthropicProvider(std::string{kKey}, anthropic_server.BaseURL(), "m");
      }
      auto m = NewModelManager("p/m", {});
      m->RegisterProviderAs("p", provider);
      Request req = Ask();
      Result<Response> got = m->CallStreamWithFallback(Context::Background(), req, [](const StreamDelta&) {});
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Content, "limit lifted");
      if (backend == "openai") {
        std::lock_guard lock(mu);
        EXPECT_EQ(refused, (std::vector<bool>{true, false})) << "one refusal, then one request after the lift";
      } else {
        EXPECT_EQ(anthropic_server.requests().size(), 2u) << "one refusal, then one request after the lift";
        EXPECT_TRUE(anthropic_server.problems().empty());
      }
    }
  }
}

TEST_F(ReplyFailuresTest, AWaitLongerThanTheBoundIsNotWaitedForAndIsSaid) {
  FakeOpenAIServer openai_server(std::string{kKey});
  openai_server.Enqueue(OpenAIReply::ErrorObject(429, "Rate limit reached for requests", "requests",
                                                 {{"Retry-After", "3600"}}));
  FakeAnthropicServer anthropic_server(std::string{kKey});
  AnthropicFakeReply refusal = AnthropicFakeReply::HttpError(529, "overloaded_error", "Overloaded");
  refusal.headers = {{"retry-after", "3600"}};
  anthropic_server.Push(refusal);

  for (const std::string backend : {"openai", "anthropic"}) {
    SCOPED_TRACE(backend);
    auto m = NewModelManager("p/m", {});
    m->RegisterProviderAs("p", backend == "openai" ? ProviderPtr(NewOpenAIProvider(std::string{kKey}, openai_server.BaseURL(), "m"))
                                                   : ProviderPtr(NewAnthropicProvider(std::string{kKey}, anthropic_server.BaseURL(), "m")));
    std::vector<std::chrono::nanoseconds> waits;
    m->SetSleepForTesting([&](const Context&, std::chrono::nanoseconds w) -> Status {
      waits.push_back(w);
      return Ok();
    });
    Request req = Ask();
    Result<Response> got = m->CallStreamWithFallback(Context::Background(), req, [](const StreamDelta&) {});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), HasSubstr("server asks to wait 3600s: "));
    EXPECT_TRUE(waits.empty()) << "an hour is not waited for inside one turn";
  }
  EXPECT_EQ(openai_server.Requests().size(), 1u);
  EXPECT_EQ(anthropic_server.requests().size(), 1u);
}

}  // namespace
}  // namespace kelvanto::models
