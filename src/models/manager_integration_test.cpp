// The manager over real OpenAI-compatible back-ends talking to loopback fake servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/log.h"
#include "models/manager.h"
#include "models/openai.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::models {
namespace {

using ::testing::IsEmpty;
using testing::FakeOpenAIServer;
using testing::OpenAIReply;

// Model is left unset, so the manager's primary reference is the first candidate.
Request UserRequest(std::string text) {
  Request req;
  req.SystemPrompt = "You are terse.";
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  req.Messages.push_back(std::move(m));
  return req;
}

class ManagerIntegrationTest : public ::testing::Test {
 protected:
  // Resetting before and after keeps log settings from passing between tests.
  ManagerIntegrationTest() { log::Reset(); }
  ~ManagerIntegrationTest() override { log::Reset(); }

  // Back-off waits are recorded, not made.
  void RecordWaits(ModelManager& m) {
    // The hook holds `this`, so the manager must not make waits after the fixture is gone.
    // Returning Ok() lets the retry loop go on as if the time had passed.
    m.SetSleepForTesting([this](const Context&, std::chrono::nanoseconds wait) -> Status {
      waits.push_back(wait);
      return Ok();
    });
  }

  std::vector<std::chrono::nanoseconds> waits;
  kelvanto::testing::StderrCapture quiet_;  // the provider's request traces
};

TEST_F(ManagerIntegrationTest, RejectedKeyOnPrimaryFallsBackAndBothCallsAreLogged) {
  FakeOpenAIServer primary("sk-primary");
  FakeOpenAIServer fallback("sk-fallback");
  fallback.Enqueue(OpenAIReply().Content("from fallback").Usage(12, 3));

  auto m = NewModelManager("main/gpt-4o", {"backup/qwen3"});
  RecordWaits(*m);
  // The server expects "sk-primary", so this key is refused. The two back-ends are of the same
  // kind and need names of their own, which must match the references above.
  m->RegisterProviderAs("main", NewOpenAIProvider("sk-wrong", primary.BaseURL(), ""));
  m->RegisterProviderAs("backup", NewOpenAIProvider("sk-fallback", fallback.BaseURL(), ""));
  Request req = UserRequest("hello");

  std::vector<std::string> pieces;
  Result<Response> resp = m->CallStreamWithFallback(Context::Background(), req, [&](const StreamDelta& d) {
    if (!d.Content.empty()) pieces.push_back(d.Content);
  });
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Content, "from fallback");
  // The refused call delivered no content, so the stream could move to the fallback without mixing
  // two answers.
  EXPECT_EQ(pieces, (std::vector<std::string>{"from fallback"}));
  EXPECT_EQ(resp->Model, "backup/qwen3");
  // The response names the back-end by its base URL, while the call records use the reference.
  EXPECT_EQ(resp->Provider, fallback.BaseURL());
  ASSERT_EQ(resp->ModelCalls.size(), 2u);
  EXPECT_EQ(resp->ModelCalls[0].Ref, "main/gpt-4o");
  EXPECT_FALSE(resp->ModelCalls[0].Success);
  EXPECT_FALSE(resp->ModelCalls[0].Fallback);
  EXPECT_EQ(resp->ModelCalls[1].Ref, "backup/qwen3");
  EXPECT_TRUE(resp->ModelCalls[1].Fallback);
  EXPECT_TRUE(resp->ModelCalls[1].Success);
  // 12 input and 3 output tokens.
  EXPECT_EQ(resp->ModelCalls[1].TokensUsed, 15);

  EXPECT_EQ(primary.Requests().size(), 1u) << "an auth failure is not retried";
  EXPECT_TRUE(waits.empty());
  ASSERT_EQ(fallback.ChatBodies().size(), 1u);
  // The part before the slash picks the provider and is not sent.
  EXPECT_EQ(fallback.ChatBodies()[0]["model"], "qwen3");
  EXPECT_THAT(primary.Problems(), IsEmpty());
  EXPECT_THAT(fallback.Problems(), IsEmpty());
}

TEST_F(ManagerIntegrationTest, RateLimitWithRetryAfterIsRetriedOnTheSameProvider) {
  FakeOpenAIServer server("sk-test");
  server.Enqueue(OpenAIReply::ErrorObject(429, "Rate limit reached for requests", "requests",
                                          {{"Retry-After", "1"}}));
  server.Enqueue(OpenAIReply().Content("after the wait").Usage(4, 2));

  auto m = NewModelManager("openai/gpt-4o-mini", {});
  RecordWaits(*m);
  m->RegisterProvider(NewOpenAIProvider("sk-test", server.BaseURL(), ""));
  Request req = UserRequest("hello");

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Content, "after the wait");
  EXPECT_EQ(server.Requests().size(), 2u);
  ASSERT_EQ(waits.size(), 1u);
  // The first back-off is 200 to 299 ms, so the requested second wins. It carries no jitter, which
  // is why an exact comparison holds.
  EXPECT_EQ(waits[0], std::chrono::seconds(1)) << "the server's wait, longer than the back-off";
  // Records are kept per candidate, not per attempt: two requests to one provider make one entry,
  // and it is no fallback.
  ASSERT_EQ(resp->ModelCalls.size(), 1u);
  EXPECT_TRUE(resp->ModelCalls[0].Success);
  EXPECT_FALSE(resp->ModelCalls[0].Fallback);
  EXPECT_THAT(server.Problems(), IsEmpty());
}

}  // namespace
}  // namespace kelvanto::models
