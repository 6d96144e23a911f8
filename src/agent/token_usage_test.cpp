/*
 * Checks how model references are split, how responses add up in a TokenCollector, and that a turn
 * reports its tokens once whichever way it ends. The collector tests feed in hand-made responses,
 * or one from a real model manager with scripted providers. The report tests run a small turn body
 * against a session whose agent holds a CountingRecorder, then look at the records it gathered.
 */
#include "agent/token_usage.h"

#include <gtest/gtest.h>

#include "agent/context_test_util.h"

namespace kelvanto::agent {
namespace {

using testing::ScriptedProvider;
using testing::TestAgent;
using testing::User;

// Keeps a copy of every record in order of arrival, so a test can check both how many reports came
// and what they held.
class CountingRecorder : public TokenRecorder {
 public:
  void Report(const TokenUsageRecord& record) override { records.push_back(record); }
  std::vector<TokenUsageRecord> records;
};

// Leaves ModelCalls empty, which sends TokenCollector::add down the branch that splits the Model
// reference itself.
models::Response Answered(std::string model, int64_t in, int64_t out, std::string provider = "http://api.example") {
  models::Response r;
  r.Model = std::move(model);
  r.Provider = std::move(provider);
  r.InputTokens = in;
  r.OutputTokens = out;
  r.TokensUsed = in + out;
  return r;
}

// Lets a test pass a temporary response where add wants a pointer; the temporary lives until the
// call is over.
void Add(TokenCollector& c, const models::Response& r) { c.add(&r); }

TEST(SplitModelRef, AtTheFirstSlash) {
  // The cases cover trimming, a second slash that stays in the model part, no slash, a slash in
  // front and a blank reference.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"prov/model", "prov", "model"},
      {" prov/org/model ", "prov", "org/model"},
      {"model-only", "", "model-only"},
      {"/leading", "", "/leading"},
      {"  ", "", ""},
  };
  for (auto [ref, provider, model] : cases) {
    EXPECT_EQ(splitModelRef(ref), std::make_pair(std::string(provider), std::string(model))) << ref;
  }
}

TEST(TokenCollector, FallbackAnswerListsOnlyTheModelThatAnswered) {
  // A real manager: the primary fails, the fallback answers; the response's log holds both.
  auto bad = std::make_shared<ScriptedProvider>();
  bad->Fail("model not available");
  auto good = std::make_shared<ScriptedProvider>();
  good->Push(Answered("ignored-by-manager", 100, 20));
  auto manager = models::NewModelManager("bad/m1", {"good/m2"});
  manager->RegisterProviderAs("bad", bad);
  manager->RegisterProviderAs("good", good);
  models::Request req;
  req.Messages = {User("q")};
  Result<models::Response> resp = manager->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  // Both calls are in the log, so the single entry found below shows that the failed one was
  // filtered out.
  ASSERT_EQ(resp->ModelCalls.size(), 2u);

  TokenCollector c;
  c.add(nullptr);  // a failed call of the turn
  c.add(&*resp);
  // The manager's reference arrives here, not the name that the scripted response carried.
  EXPECT_EQ(c.Model, "good/m2");
  EXPECT_EQ(c.Provider, "http://api.example");
  EXPECT_EQ(c.CallCount, 1);
  ASSERT_EQ(c.ModelCalls.size(), 1u);
  EXPECT_EQ(c.ModelCalls[0].Ref, "good/m2");
  EXPECT_TRUE(c.ModelCalls[0].Fallback);
  // 100 input and 20 output tokens.
  EXPECT_EQ(c.ModelCalls[0].TokensUsed, 120);
  // The turn's record keeps which model was asked for and why it did not answer.
  EXPECT_EQ(c.ModelCalls[0].FallbackFrom, "bad/m1");
  EXPECT_EQ(c.ModelCalls[0].FallbackReason, "model not available");
}

TEST(TokenCollector, EachAnsweringModelOnceWithItsFirstCounts) {
  TokenCollector c;
  Add(c, Answered("prov/a", 10, 1));  // no log: the reference is split
  Add(c, Answered("prov/a", 30, 3));
  Add(c, Answered("other/b", 5, 5, "http://other"));
  Add(c, Answered("  ", 7, 0));  // counted, but names no model
  EXPECT_EQ(c.CallCount, 4);
  // Input is 10 + 30 + 5 + 7 = 52 and output is 1 + 3 + 5 + 0 = 9, which makes 61 in total. The
  // repeated model and the blank one count here although neither adds an entry to the list.
  EXPECT_EQ(c.PromptTokens, 52);
  EXPECT_EQ(c.CompletionTokens, 9);
  EXPECT_EQ(c.TotalTokens, 61);
  EXPECT_EQ(c.Provider, "http://api.example") << "the last response wins";
  ASSERT_EQ(c.ModelCalls.size(), 2u);
  EXPECT_EQ(c.ModelCalls[0].Provider, "prov");
  EXPECT_EQ(c.ModelCalls[0].Model, "a");
  EXPECT_EQ(c.ModelCalls[0].InputTokens, 10) << "the first call's counts";
  EXPECT_FALSE(c.ModelCalls[0].Fallback);
  EXPECT_TRUE(c.ModelCalls[0].Success);
  EXPECT_EQ(c.ModelCalls[1].Ref, "other/b");

  c.addModelCall("", "", "", false, true, 1, 1, 2);  // key "/": ignored
  c.addModelCall("p", "m", " ", false, true, 1, 1, 2);  // key "p/m"
  c.addModelCall("x", "y", "p/m", false, true, 9, 9, 18);  // same key: ignored
  ASSERT_EQ(c.ModelCalls.size(), 3u);
  // The entry comes from the call with the blank reference, whose key was built from its provider
  // and model.
  EXPECT_EQ(c.ModelCalls[2].Provider, "p");
}

class TokenReportTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> NewSession(std::shared_ptr<const workspace::BotContext> bot = nullptr) {
    // Held by the fixture so that a test can change the agent's recorder after the session exists.
    agent_ = TestAgent(clock_);
    agent_->SetTokenRecorder(recorder_);
    return agent_->GetOrCreateSessionWithContext("app-default", "", std::move(bot), {});
  }
  // A turn body with the guard in place; `exit` chooses how it leaves.
  Status Turn(Session& session, const Context& ctx, int exit) {
    TokenCollector collector;
    // Declared after the collector and so destroyed before it, which keeps the collector alive
    // while the guard's destructor reads it.
    ScopedTokenReport report(session, collector);
    Add(collector, Answered("prov/a", 10, 5));
    if (exit == 1) return Err("LLM call failed (iteration 2): boom");
    // With a live context this falls through to the second response; only a context that has ended
    // leaves the turn here.
    if (exit == 2) {
      if (Status st = ctx.Err(); !st) return st;
    }
    Add(collector, Answered("prov/a", 20, 5));
    session.reportTokenCollector(collector, "chat");  // an explicit report before the guard's
    return Ok();
  }

  base::ManualClock clock_{base::SysTime{}};
  std::shared_ptr<CountingRecorder> recorder_ = std::make_shared<CountingRecorder>();
  std::shared_ptr<Agent> agent_;
};

TEST_F(TokenReportTest, ExactlyOnceOnAnswerErrorAndCancel) {
  auto session = NewSession();
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before any turn starts, so the turn with exit 2 leaves after its first response.
  cancel();

  EXPECT_TRUE(Turn(*session, Context::Background(), 0));
  // The turn reported explicitly and its guard ran afterwards, yet only one record arrived.
  ASSERT_EQ(recorder_->records.size(), 1u) << "answer";
  EXPECT_EQ(recorder_->records[0].CallCount, 2);
  // (10 + 5) + (20 + 5) = 40.
  EXPECT_EQ(recorder_->records[0].TotalTokens, 40);

  EXPECT_FALSE(Turn(*session, Context::Background(), 1));
  ASSERT_EQ(recorder_->records.size(), 2u) << "error";
  EXPECT_EQ(recorder_->records[1].CallCount, 1) << "the call before the error still counts";

  EXPECT_FALSE(Turn(*session, ctx, 2));
  ASSERT_EQ(recorder_->records.size(), 3u) << "cancellation";

  const TokenUsageRecord& r = recorder_->records[2];
  EXPECT_EQ(r.Provider, "http://api.example");
  EXPECT_EQ(r.Model, "prov/a");
  EXPECT_EQ(r.PromptTokens, 10);
  EXPECT_EQ(r.CompletionTokens, 5);
  EXPECT_EQ(r.TotalTokens, 15);
  EXPECT_EQ(r.SessionID, session->ID()) << "no bot context: the bare session identifier";
  EXPECT_EQ(r.RequestType, "chat");
}

TEST_F(TokenReportTest, BotSessionsNameTheBotAndEmptyTurnsReportNothing) {
  auto bot = std::make_shared<workspace::BotContext>();
  bot->BotID = "bot-7";
  auto session = NewSession(bot);
  {
    // The inner scope makes the guard report before the checks that follow it.
    TokenCollector collector;
    ScopedTokenReport report(*session, collector);
    Add(collector, Answered("prov/a", 1, 1));
  }
  ASSERT_EQ(recorder_->records.size(), 1u);
  EXPECT_EQ(recorder_->records[0].SessionID, "bot-7/" + session->ID());

  {
    TokenCollector all_failed;
    ScopedTokenReport report(*session, all_failed);
    // Leaves CallCount at 0, which is what makes the report stop short.
    all_failed.add(nullptr);
  }
  EXPECT_EQ(recorder_->records.size(), 1u) << "a turn whose calls all failed reports nothing";

  // The fixture still holds the old recorder, so its unchanged record count shows that nothing
  // more reached it.
  agent_->SetTokenRecorder(nullptr);
  TokenCollector signed_out;
  Add(signed_out, Answered("prov/a", 1, 1));
  session->reportTokenCollector(signed_out, "chat");
  EXPECT_EQ(recorder_->records.size(), 1u) << "no recorder: nothing is reported";
}

}  // namespace
}  // namespace kelvanto::agent
