// A streamed turn whose answer breaks off, or ends at the output-token limit, against the
// loopback OpenAI-compatible and Anthropic servers. With tools offered the start of an answer
// is held back while it might still turn into tool markup; whatever breaks the stream, every
// word the model sent reaches the page.
#include <gtest/gtest.h>

#include <functional>

#include "agent/turn_test_util.h"
#include "models/anthropic.h"
#include "models/openai.h"
#include "tests/support/fake_anthropic_server.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::agent {
namespace {

using kelvanto::testing::AnthropicFakeBlock;
using kelvanto::testing::AnthropicFakeReply;
using kelvanto::testing::FakeAnthropicServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using testing::EchoTool;
using testing::RegistryWith;

// Shorter than the start that is held back while tools are offered.
const std::string kShort = "好的，我来看看";

// Collects what one turn left for the checks: `status` is what the streaming call returned, and
// `done` stays empty unless a TurnDone event came, which tells a finished turn from a broken one.
struct TurnOutcome {
  Status status;
  std::string shown;  // the answer text the page got, pieces joined, take-backs applied
  std::optional<models::TurnDone> done;
};

// Builds its own manager, agent and session on each call, so the cases share no history. The name
// `prov` must match in the registration, the manager's default and the message's model.
TurnOutcome RunTurn(models::ProviderPtr provider) {
  auto manager = models::NewModelManager("prov/m", {});
  manager->RegisterProviderAs("prov", std::move(provider));
  // Pauses the manager takes through this hook end at once, so a scripted failure adds no real
  // waiting.
  manager->SetSleepForTesting([](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); });
  auto agent = New(testing::TestConfig(), RegistryWith({EchoTool()}), manager);
  base::ManualClock clock(testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours));
  agent->SetTimeSource(clock, FixedTimeZone("CST", testing::kZoneHours * 3600));

  TurnOutcome out;
  ChatMessage msg;
  msg.Body = "看一下";
  msg.SessionKey = "bot-b-s1";
  msg.Model = "prov/m";
  out.status = agent->ProcessMessageStream(Context::Background(), msg, [&out](const models::TurnEvent& e) {
    if (const auto* d = std::get_if<models::TurnDelta>(&e)) {
      // The clear comes before the append, so one delta can take back and replace: with "ab"
      // shown, a clearing delta that carries "c" leaves "c". The other way round its own text
      // would be lost.
      if (d->clear) out.shown.clear();
      out.shown += d->content;
    } else if (const auto* done = std::get_if<models::TurnDone>(&e)) {
      out.done = *done;
    }
  });
  return out;
}

TEST(TurnCutTest, AShortAnswerCutOnEitherBackEndStillReachesThePage) {
  kelvanto::testing::StderrCapture quiet;  // the providers' request traces
  // The bytes of an OpenAI-compatible stream up to the end of its content chunk.
  auto openai_upto_content = [](const OpenAIReply& r) {
    const std::string body = r.StreamBody("m", true);
    // The inner search finds the text and the outer one the blank line that ends its server-sent
    // event; adding 2 keeps both newlines, so the cut falls between two events. The text has to
    // stand unescaped in the body for this to hold.
    return body.find("\n\n", body.find("我来看看")) + 2;
  };
  // Rendered once for two cases: the reset needs the offset, and the orderly end needs the bytes
  // themselves.
  const std::string anthropic_bytes =
      FakeAnthropicServer::StreamBytes(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({kShort})}));
  const size_t anthropic_upto_text = anthropic_bytes.find("\n\n", anthropic_bytes.find("我来看看")) + 2;

  struct Case {
    std::string name;
    // Gets both servers but scripts just the one that `openai` selects; the other runs and is left
    // unasked.
    std::function<void(FakeOpenAIServer&, FakeAnthropicServer&)> script;
    bool openai;
    std::string error;  // a part of the turn's error
  };
  const std::vector<Case> cases = {
      {"openai: connection reset", [&](FakeOpenAIServer& s, FakeAnthropicServer&) {
         OpenAIReply r = OpenAIReply().Content(kShort);
         s.Enqueue(r.DropAfter(openai_upto_content(r)));
       }, true, "stream failed after partial emission"},
      {"openai: ends in order before [DONE]", [](FakeOpenAIServer& s, FakeAnthropicServer&) {
         s.Enqueue(OpenAIReply().Content(kShort).Truncated());
       }, true, "stream ended before [DONE]"},
      {"openai: an error event", [](FakeOpenAIServer& s, FakeAnthropicServer&) {
         s.Enqueue(OpenAIReply().Content(kShort).RawData(R"({"error":{"message":"upstream overloaded"}})"));
       }, true, "stream error: upstream overloaded"},
      {"anthropic: connection reset", [&](FakeOpenAIServer&, FakeAnthropicServer& s) {
         AnthropicFakeReply r = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({kShort})});
         r.cut_after = anthropic_upto_text;
         s.Push(r);
       }, false, "stream failed after partial emission"},
      {"anthropic: ends in order before message_stop", [&](FakeOpenAIServer&, FakeAnthropicServer& s) {
         AnthropicFakeReply r;
         r.body = anthropic_bytes.substr(0, anthropic_upto_text);
         s.Push(r);
       }, false, "stream ended before message_stop"},
      {"anthropic: an error event", [](FakeOpenAIServer&, FakeAnthropicServer& s) {
         AnthropicFakeReply r = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({kShort})});
         r.error_event_after = 1;
         s.Push(r);
       }, false, "stream error: Overloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpenAIServer openai("sk-test");
    FakeAnthropicServer anthropic("sk-test");
    c.script(openai, anthropic);
    TurnOutcome out = RunTurn(c.openai ? models::ProviderPtr(models::NewOpenAIProvider("sk-test", openai.BaseURL(), "m"))
                                       : models::ProviderPtr(models::NewAnthropicProvider("sk-test", anthropic.BaseURL(), "m")));
    // The assertion also guards the next line, which reads the error and so needs a failed status.
    // It leaves the whole test, so later cases don't run after it fails.
    ASSERT_FALSE(out.status) << "a cut answer is no finished turn";
    EXPECT_NE(out.status.error().text().find(c.error), std::string::npos) << out.status.error().text();
    EXPECT_EQ(out.shown, kShort) << "the held-back start is shown, so the turn keeps it";
    EXPECT_FALSE(out.done.has_value());
  }
}

TEST(TurnCutTest, AnAnswerEndedByTheTokenLimitIsReportedSoOnEitherBackEnd) {
  kelvanto::testing::StderrCapture quiet;
  const std::string answer = "第一点是这样的，第二点还没有写完就停了";
  // Both endings run through the same checks, so `stoppedByLength` has to follow the server's
  // reason and can't be a constant.
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "limit" : "finished");
    FakeOpenAIServer openai("sk-test");
    openai.Enqueue(OpenAIReply().Content(answer).Finish(limited ? "length" : "stop"));
    TurnOutcome a = RunTurn(models::NewOpenAIProvider("sk-test", openai.BaseURL(), "m"));

    FakeAnthropicServer anthropic("sk-test");
    AnthropicFakeReply r = AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({answer})});
    std::string bytes = FakeAnthropicServer::StreamBytes(r);
    // 8 is the length of `end_turn`; the replacement is two characters longer, which is fine
    // because the edited string becomes the whole body. If the marker were absent, `replace` would
    // throw std::out_of_range instead of letting the wrong ending be tested.
    if (limited) bytes.replace(bytes.find("end_turn"), 8, "max_tokens");
    r.body = bytes;
    anthropic.Push(r);
    TurnOutcome b = RunTurn(models::NewAnthropicProvider("sk-test", anthropic.BaseURL(), "m"));

    for (const TurnOutcome* out : {&a, &b}) {
      // Reaching the limit is still a successful turn with a done event, unlike the broken streams
      // above; the flag alone tells it from a full answer.
      ASSERT_TRUE(out->status) << out->status.error().text();
      ASSERT_TRUE(out->done.has_value());
      EXPECT_EQ(out->done->content, answer);
      EXPECT_EQ(out->done->stoppedByLength, limited);
    }
  }
}

}  // namespace
}  // namespace kelvanto::agent
