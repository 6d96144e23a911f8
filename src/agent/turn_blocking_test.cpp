// Whole blocking turns against a scripted model back-end and fake tools.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/compaction.h"
#include "agent/history_shaping.h"
#include "agent/turn_test_util.h"

namespace kelvanto::agent {
namespace {

using testing::Call;
using testing::ControlTags;
using testing::EchoTool;
using testing::FakeTool;
using testing::LogRecorder;
using testing::OfferedTools;
using testing::RegistryWith;
using testing::ScriptedAgent;
using testing::ScriptedProvider;
using testing::Shape;
using testing::ToolAnswer;

// Each test scripts the provider's replies, runs whole turns and then looks at the requests, the
// stored messages and the log records. The log recorder belongs to the fixture, so its records add
// up when a test builds several agents.
class BlockingTurnTest : public ::testing::Test {
 protected:
  // Creates a fresh agent and session around the current provider_. A test that wants a new script
  // must replace provider_ first and then call this, or the agent keeps the old one.
  void Build(std::vector<std::shared_ptr<tools::Tool>> tools = {EchoTool()},
             SessionSettings settings = DefaultSessionSettings()) {
    agent_ = ScriptedAgent(clock_, provider_, testing::TestConfig(std::move(settings)), RegistryWith(std::move(tools)));
    session_ = agent_->GetOrCreateSessionWithContext("app-default", "", nullptr, {});
  }
  Result<Response> Turn(std::string text, const Context& ctx = Context::Background()) {
    return session_->RunWithParts(ctx, text, {});
  }
  std::vector<models::Request> Requests() const { return provider_->Requests(); }

  // A fixed local time keeps the turns independent of the real clock.
  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("prov");
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<Session> session_;
  LogRecorder logs_;
};

TEST_F(BlockingTurnTest, ToolCallThenAnswer) {
  Build();
  // The keys are given as b, a on purpose: the step's parameters must come out sorted, while the
  // echoed result keeps this order.
  provider_->Push(ToolAnswer({Call("c1", "echo", Json{{"b", 2}, {"a", 1}})}));
  provider_->Answer("这是最终答案", 30, 5);

  Result<Response> r = Turn("用 echo 试一下");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content, "这是最终答案");
  // The answer accounts for 30 + 5 tokens and the scripted tool response for 10 + 2, which gives
  // 40 in, 7 out and 47 in total.
  EXPECT_EQ(r->TokensUsed, 47);
  EXPECT_EQ(r->InputTokens, 40);
  EXPECT_EQ(r->OutputTokens, 7);
  EXPECT_EQ(r->Model, "prov/model");
  // Two requests went out, but both used the same model and share one entry.
  ASSERT_EQ(r->ModelCalls.size(), 1u);
  // The calls that ran are reported through Steps, not through this field.
  EXPECT_TRUE(r->ToolCalls.empty());

  ASSERT_EQ(r->Steps.size(), 2u);
  EXPECT_EQ(Json(r->Steps[0]).dump(),
            R"({"type":"tool_call","phase":"tool","meta":{"toolName":"echo","success":true},"toolName":"echo",)"
            R"("toolParams":"{\"a\":1,\"b\":2}","toolCallId":"c1","intent":"调用 echo，获取完成当前任务所需的信息。"})")
      << "the parameters are encoded with sorted keys";
  EXPECT_EQ(r->Steps[1].type, "tool_result");
  EXPECT_EQ(r->Steps[1].content, R"({"echoed":{"b":2,"a":1}})");

  EXPECT_EQ(Shape(session_->Messages()),
            (std::vector<std::string>{"user:用 echo 试一下", "assistant(c1)", R"(tool[c1]:{"echoed":{"b":2,"a":1}})",
                                      "assistant:这是最终答案"}));
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(OfferedTools(requests[0]), std::vector<std::string>{"echo"});
  EXPECT_EQ(Shape(requests[1].Messages).back(), R"(tool[c1]:{"echoed":{"b":2,"a":1}})");
  auto summary = logs_.Records("agent round token summary");
  ASSERT_EQ(summary.size(), 1u);
  // Two iterations were started: one for the tool call and one for the answer.
  EXPECT_EQ(summary[0]["iterations"], 2);
  EXPECT_EQ(summary[0]["roundUsageTotalTokens"], 47);
}

// Calls of tools that do not exist: the next two requests carry the fix message (removed again
// after each call), the fourth is made without tools.
TEST_F(BlockingTurnTest, ThreeHallucinatedResponsesForceTheFourthRequestFinal) {
  Build();
  // Only echo is registered, so web_search is filtered out and no valid call is left in these
  // responses.
  for (int i = 0; i < 3; ++i) provider_->Push(ToolAnswer({Call("x" + std::to_string(i), "web_search")}));
  provider_->Answer("只能凭已有知识回答");

  Result<Response> r = Turn("帮我处理");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content, "只能凭已有知识回答");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(ControlTags(requests[0]).empty());
  EXPECT_EQ(ControlTags(requests[1]), std::vector<std::string>{"hallucination_fix"});
  EXPECT_EQ(ControlTags(requests[2]), std::vector<std::string>{"hallucination_fix"});
  // The count has reached 3 here, past the two values that add a fix message; the nudge is the
  // only control text.
  EXPECT_EQ(ControlTags(requests[3]), std::vector<std::string>{"iteration_nudge"}) << "the guard sends no fix";
  EXPECT_FALSE(requests[2].Tools.empty());
  EXPECT_TRUE(requests[3].Tools.empty()) << "hallucination_guard";
  EXPECT_EQ(Shape(session_->Messages()), (std::vector<std::string>{"user:帮我处理", "assistant:只能凭已有知识回答"}))
      << "dropped responses and spent reminders leave nothing behind";
  auto forced = logs_.Records("force final in Run");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0]["reasons"], Json::array({"hallucination_guard"}));
  // This record uses the zero-based index, so the fourth request shows as 3. The overflow record
  // counts from 1.
  EXPECT_EQ(forced[0]["iteration"], 3);
  EXPECT_EQ(logs_.Records("hallucinated tool calls discarded").size(), 3u);
}

// The same call three times in a row, across responses or inside one, makes the next request
// force-final; arguments that differ only in key order are the same call.
TEST_F(BlockingTurnTest, RepeatedCallForcesFinal) {
  struct Case {
    std::string name;
    std::vector<models::Response> script;
    // Zero-based index of the request that must come without tools. The script ends there, so the
    // turn makes forced_request + 1 requests.
    size_t forced_request;
  };
  // Same arguments in two key orders; the repeat is only seen if both give the same signature.
  const Json ab = Json{{"a", 1}, {"b", 2}};
  const Json ba = Json{{"b", 2}, {"a", 1}};
  std::vector<Case> cases = {
      {"across responses",
       {ToolAnswer({Call("c1", "echo", ab)}), ToolAnswer({Call("c2", "echo", ba)}), ToolAnswer({Call("c3", "echo", ab)})},
       3},
      {"inside one response", {ToolAnswer({Call("c1", "echo", ab), Call("c2", "echo", ba), Call("c3", "echo", ab)})}, 1},
  };
  for (const Case& c : cases) {
    // A new provider per case keeps requests and leftover replies of the previous case out of the
    // counts.
    provider_ = std::make_shared<ScriptedProvider>("prov");
    Build();
    for (const auto& resp : c.script) provider_->Push(resp);
    provider_->Answer("完成");
    Result<Response> r = Turn("重复调用");
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto requests = Requests();
    ASSERT_EQ(requests.size(), c.forced_request + 1) << c.name;
    for (size_t i = 0; i < c.forced_request; ++i) EXPECT_FALSE(requests[i].Tools.empty()) << c.name << " " << i;
    EXPECT_TRUE(requests[c.forced_request].Tools.empty()) << c.name;
  }
  auto forced = logs_.Records("force final in Run");
  // The recorder spans both cases, so one forced request in each gives two records.
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0]["reasons"], Json::array({"repeat_tool"}));
}

// A fact-sensitive request answered without evidence: the answer is dropped, the reminder is
// the last message of exactly the next request and gone afterwards; the check fires once.
TEST_F(BlockingTurnTest, EvidenceReminderOnceAndOnlyForTheNextCall) {
  Build();
  // The same draft is scripted twice, so only the spent check, not a better text, can explain why
  // the second one passes.
  provider_->Answer("今天没有什么大新闻。");
  provider_->Answer("今天没有什么大新闻。");
  std::vector<std::vector<std::string>> history_during_calls;
  // Looks at the session while the model is being called, the only moment when the reminder is
  // still stored; after the turn it is gone.
  provider_->OnCall([&](const models::Request&) { history_during_calls.push_back(Shape(session_->Messages())); });

  Result<Response> r = Turn("帮我查一下今天的新闻");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content, "今天没有什么大新闻。") << "the second draft passes: the check fires only once";
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ControlTags(requests[1]), std::vector<std::string>{"evidence_check"});
  EXPECT_TRUE(requests[1].Messages.back().Content.starts_with("[system:evidence_check] this is a fact-sensitive"));
  ASSERT_EQ(history_during_calls.size(), 2u);
  // Index 1 is the second call. A third entry would mean that the rejected draft had been kept.
  EXPECT_EQ(history_during_calls[1].size(), 2u) << "user message and reminder, the draft not stored";
  EXPECT_EQ(Shape(session_->Messages()),
            (std::vector<std::string>{"user:帮我查一下今天的新闻", "assistant:今天没有什么大新闻。"}));
  auto fired = logs_.Records("evidence_check requested");
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0]["reason"], "missing_or_invalid_evidence");
  EXPECT_EQ(fired[0]["sessionID"], session_->ID());
}

// A context overflow: one compaction, one retry with tool results cut to 2000 characters; a
// second failure ends the turn with that iteration's number.
TEST_F(BlockingTurnTest, OverflowIsRetriedOnceWithToolResultsCapped) {
  // 3000 characters lie between the two caps: the result passes whole under 4000 and is cut under
  // 2000.
  const std::string big(3000, 'x');
  auto big_tool = std::make_shared<FakeTool>("big", [big](const Context&, const Json&) -> Result<Json> { return big; });
  for (const bool retry_fails : {false, true}) {
    provider_ = std::make_shared<ScriptedProvider>("prov");
    Build({big_tool});
    provider_->Push(ToolAnswer({Call("c1", "big")}));
    provider_->Fail("This model's maximum context length is 8192 tokens");
    if (retry_fails) {
      provider_->Fail("This model's maximum context length is 8192 tokens");
    } else {
      provider_->Answer("完成");
    }
    Result<Response> r = Turn("读大文件");
    auto requests = Requests();
    // Tool call, overflow and retry make three requests in both cases, so a second overflow must
    // not start another round.
    ASSERT_EQ(requests.size(), 3u);
    const std::string first = requests[1].Messages.back().Content;
    const std::string retried = requests[2].Messages.back().Content;
    // The result is stored as JSON text, and its two quotes make 3000 characters into 3002.
    EXPECT_EQ(first.size(), big.size() + 2) << "the quoted result, under the 4000 cap";
    // The opening quote counts towards the cap: 1 + 1999 gives 2000, and the suffix comes on top.
    // The closing quote is lost in the cut.
    EXPECT_EQ(retried, "\"" + std::string(1999, 'x') + std::string(kTruncatedSuffix));
    if (retry_fails) {
      ASSERT_FALSE(r);
      // The retry belongs to the iteration that overflowed, so the number stays 2 although three
      // requests were made.
      EXPECT_EQ(r.error().text(),
                "LLM call failed (iteration 2): all 1 providers exhausted, last error: This model's maximum context "
                "length is 8192 tokens");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Content, "完成");
    }
  }
  auto overflow = logs_.Records("LLM context overflow, compacting session and retrying once");
  // One record for each of the two turns; the failed retry does not log a second one.
  ASSERT_EQ(overflow.size(), 2u);
  EXPECT_EQ(overflow[0]["iteration"], 2);
}

// A rate limit worded with "tokens" and "exceed" is still a rate limit: the refused turn is
// tried once (the provider's own three attempts), nothing is compacted, and the next turn's
// request carries the whole conversation. The texts are what the two back-ends make of the
// providers' own refusals.
TEST_F(BlockingTurnTest, RateLimitWordedWithTokensIsNotAContextOverflow) {
  // The markers differ between the texts: the stream error has the error type but no status code,
  // and the last one has the status 429 but no type. Checking for just one of them would not cover
  // all five.
  const std::string refusals[] = {
      R"(API error (status 429): {"type":"error","error":{"type":"rate_limit_error","message":"Number of request )"
      R"(tokens has exceeded your per-minute rate limit, see https://docs.example.com/rate-limits"}})",
      R"(server asks to wait 5s: API error (status 429): {"type":"error","error":{"type":"rate_limit_error",)"
      R"("message":"This request would exceed the rate limit for your organization of 40,000 input tokens per )"
      R"(minute"}})",
      "stream error: Number of request tokens has exceeded your per-minute rate limit (rate_limit_error)",
      "API returned unexpected status code: 429 (rate_limit_exceeded): Request too large: tokens per min "
      "(TPM): Limit 30000, Requested 41000 exceeds the limit",
      "API returned unexpected status code: 429: input tokens exceeded the per-minute limit",
  };
  for (const std::string& refusal : refusals) {
    SCOPED_TRACE(refusal);
    provider_ = std::make_shared<ScriptedProvider>("prov");
    Build();
    std::vector<std::string> earlier;
    // Five exchanges leave ten messages, enough history for a wrong compaction to show up in the
    // next request.
    for (int i = 0; i < 5; ++i) {
      provider_->Answer("答" + std::to_string(i));
      ASSERT_TRUE(Turn("问" + std::to_string(i)));
      earlier.push_back("user:问" + std::to_string(i));
      earlier.push_back("assistant:答" + std::to_string(i));
    }
    // Taken after the warm-up turns, so the difference below counts the refused turn alone.
    const size_t before = Requests().size();
    // One failure for each of the provider's three attempts, so none is left over for the next
    // turn.
    for (int i = 0; i < 3; ++i) provider_->Fail(refusal);
    ASSERT_FALSE(Turn("再问"));
    EXPECT_EQ(Requests().size() - before, 3u) << "one round of the provider's attempts, no second round";

    provider_->Answer("好了");
    ASSERT_TRUE(Turn("还在吗"));
    // The last request is the one of the turn after the refusal, and it shows what the session
    // still holds.
    const auto shape = Shape(Requests().back().Messages);
    ASSERT_GE(shape.size(), earlier.size());
    // Other messages may stand before the conversation, so the comparison starts at the first user
    // message.
    const auto first_user = std::find(shape.begin(), shape.end(), earlier.front());
    // Must come before the range below is built. If the first message is gone, the search returns
    // the end, the distance is 0, and the assertion stops the test before the iterator runs past
    // the vector.
    ASSERT_GE(static_cast<size_t>(shape.end() - first_user), earlier.size()) << "the conversation was compacted";
    EXPECT_EQ(std::vector<std::string>(first_user, first_user + static_cast<std::ptrdiff_t>(earlier.size())), earlier);
  }
  // Checked after the loop, so it covers the refused turns of all the texts.
  EXPECT_TRUE(logs_.Records("LLM context overflow, compacting session and retrying once").empty());
}

TEST_F(BlockingTurnTest, FailedModelCallEndsTheTurnWithItsIteration) {
  Build();
  // The first iteration succeeds, so the failure falls in the second and the error text must say
  // 2.
  provider_->Push(ToolAnswer({Call("c1", "echo")}));
  provider_->Fail("boom");
  Result<Response> r = Turn("试试");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "LLM call failed (iteration 2): all 1 providers exhausted, last error: boom");
  EXPECT_EQ(Shape(session_->Messages()),
            (std::vector<std::string>{"user:试试", "assistant(c1)", R"(tool[c1]:{"echoed":{}})"}))
      << "what the turn appended before the failure stays";
  EXPECT_EQ(logs_.Records("agent round token summary").size(), 1u) << "the finishers run on the error path too";
}

// One iteration: the only request is force-final; an answer that still calls tools runs them
// and the turn then runs out of iterations.
TEST_F(BlockingTurnTest, SingleIterationIsForceFinalAndCanRunOut) {
  SessionSettings settings = DefaultSessionSettings();
  // With a single iteration, the first request is already the last one and goes out without tools.
  settings.MaxIterations = 1;
  Build({EchoTool()}, settings);
  // The model calls a tool although none was offered. The call is valid because echo is
  // registered, so it runs, and no iteration is left to use its result.
  provider_->Push(ToolAnswer({Call("c1", "echo")}));
  Result<Response> r = Turn("试试");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "agent loop exceeded 1 iterations");
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_TRUE(Requests()[0].Tools.empty());
  // User message, assistant message with the call, and tool result.
  EXPECT_EQ(Shape(session_->Messages()).size(), 3u) << "the call ran";
}

// Three reasoning-only single-call responses: the third is dropped for the empty-loop
// reminder; after the fourth (run) the next request is forced.
TEST_F(BlockingTurnTest, EmptyToolOnlyLoopGetsOneReminderThenForceFinal) {
  // Atomic because tools run on worker threads.
  std::atomic<int> runs{0};
  Build({std::make_shared<FakeTool>("echo", [&runs](const Context&, const Json&) -> Result<Json> {
    ++runs;
    return Json("ok");
  })});
  for (int i = 0; i < 4; ++i) {
    // The content is empty and only reasoning is filled, which gives the shape that is counted.
    // The changing n makes each call different, so the repeated-call rule cannot force the final
    // answer first.
    provider_->Push(ToolAnswer({Call("c" + std::to_string(i), "echo", Json{{"n", i}})}, "", "继续思考下一步"));
  }
  provider_->Answer("结果");
  Result<Response> r = Turn("生成文件");
  ASSERT_TRUE(r) << r.error().text();
  // Responses one, two and four run their calls, which makes three.
  EXPECT_EQ(runs, 3) << "the third response's call is not run";
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The fourth request carries the reminder caused by the dropped third response.
  EXPECT_EQ(ControlTags(requests[3]), (std::vector<std::string>{"artifact_write", "iteration_nudge"}));
  EXPECT_TRUE(requests[4].Tools.empty());
  auto forced = logs_.Records("force final in Run");
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0]["reasons"], Json::array({"empty_tool_only_loop"}));
  EXPECT_EQ(logs_.Records("empty content tool-call loop reminder requested").size(), 1u);
}

// The user stops the turn while the first of two calls runs: the second never runs, the turn
// returns the context's error, and both calls get an error result so no half group is stored.
TEST_F(BlockingTurnTest, CancelBetweenCallsLeavesAClosedToolGroup) {
  // The tool itself cancels the turn's context, so the cancel falls inside the first call on each
  // run, with no sleeps or timing involved.
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> echoes{0};
  Build({std::make_shared<FakeTool>("stop",
                                    [cancel = cancel](const Context&, const Json&) -> Result<Json> {
                                      cancel();
                                      // The tool succeeds, yet this text is not stored: the
                                      // context is checked again after the call, and c1 gets the
                                      // cancel error like c2.
                                      return Json("stopped");
                                    }),
         std::make_shared<FakeTool>("echo", [&echoes](const Context&, const Json&) -> Result<Json> {
           ++echoes;
           return Json("ok");
         })});
  provider_->Push(ToolAnswer({Call("c1", "stop"), Call("c2", "echo")}));
  Result<Response> r = Turn("停", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(is(r.error(), ErrorKind::kCanceled));
  // The assistant message already names c2, so it needs a result even though it never ran.
  EXPECT_EQ(echoes, 0);
  EXPECT_EQ(Shape(session_->Messages()),
            (std::vector<std::string>{"user:停", "assistant(c1,c2)", "tool[c1]:Error: context canceled",
                                      "tool[c2]:Error: context canceled"}));
}

// A cancel during the model call ends the turn with the context's error, not as a failed call.
TEST_F(BlockingTurnTest, CancelDuringTheModelCallReturnsTheContextError) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Build();
  // Cancels before the scripted failure is returned, so the turn sees a failed response and a
  // finished context together.
  provider_->OnCall([cancel = cancel](const models::Request&) { cancel(); });
  // This text differs from the expected one; a wrapped model error would therefore fail the exact
  // comparison below.
  provider_->Fail("post: context canceled");
  Result<Response> r = Turn("你好", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  // After a cancel there is no second attempt.
  EXPECT_EQ(Requests().size(), 1u);
}

}  // namespace
}  // namespace kelvanto::agent
