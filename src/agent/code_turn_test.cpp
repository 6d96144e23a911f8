// Code bots' turns through the code turn graph, with fake repository tools and a fake
// code-task recorder.
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "tools/code_task_port.h"
#include "agent/code_turn.h"
#include "agent/turn_test_util.h"

namespace kelvanto::agent {
namespace {

using testing::Call;
using tools::CodeTaskRecorder;
using tools::CodeTaskSessionRef;
using tools::CodeVerificationRun;
using tools::WithCodeTaskRecorder;
using tools::WithCodeTaskSession;
using testing::ContentDelta;
using testing::ControlTags;
using testing::DoneDelta;
using testing::EventLog;
using testing::FakeTool;
using testing::LogRecorder;
using testing::ReasoningDelta;
using testing::RegistryWith;
using testing::ScriptedAgent;
using testing::ScriptedProvider;
using testing::Shape;
using testing::ToolAnswer;

// Keeps the gate reasons in the order they arrive and counts the final reports, which is enough to
// check what the turn told the recorder. The reports that a turn doesn't make succeed without
// leaving a trace.
class FakeRecorder : public CodeTaskRecorder {
 public:
  Status RecordGate(const Context&, std::string_view reason) override {
    std::lock_guard lock(mu_);
    gates_.emplace_back(reason);
    return Ok();
  }
  Status RecordFinal(const Context&) override {
    std::lock_guard lock(mu_);
    ++finals_;
    return Err("state.json not writable");  // the turn ignores the recorder's errors
  }
  // Reported by the chat layer and the repository tools, not by the turn.
  Status BeginTurn(const Context&) override { return Ok(); }
  Status RecordStopped(const Context&) override { return Ok(); }
  Status RecordRead(const Context&, const std::vector<std::string>&) override { return Ok(); }
  Status RecordChange(const Context&, const std::vector<std::string>&) override { return Ok(); }
  Status EnsureCheckpoint(const Context&, const std::vector<std::string>&, std::string_view) override { return Ok(); }
  Status RecordPhase(const Context&, std::string_view, std::string_view) override { return Ok(); }
  Status RecordVerification(const Context&, CodeVerificationRun) override { return Ok(); }
  // Returns a copy made under the lock, so a test can compare it while no reference into the
  // guarded list escapes.
  std::vector<std::string> gates() const {
    std::lock_guard lock(mu_);
    return gates_;
  }
  int finals() const {
    std::lock_guard lock(mu_);
    return finals_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> gates_;
  int finals_ = 0;
};

// "repo_write": {"status":"ok","path":<path>}; "repo_verify": {"status":"ok","passed":true}.
std::vector<std::shared_ptr<tools::Tool>> RepoTools() {
  // The order matters to callers: the write tool is at index 0 and the verification at index 1,
  // where one test swaps in its own. The write reports back the path it was given, or an empty
  // one.
  return {std::make_shared<FakeTool>("repo_write",
                                     [](const Context&, const Json& args) -> Result<Json> {
                                       return Json{{"status", "ok"}, {"path", args.value("path", "")}};
                                     }),
          std::make_shared<FakeTool>("repo_verify", [](const Context&, const Json&) -> Result<Json> {
            return Json{{"status", "ok"}, {"passed", true}};
          })};
}

// A plain text answer that costs 24 tokens, 20 in and 4 out; the token sums below count on these
// figures.
models::Response Answer(std::string content) {
  models::Response r;
  r.Content = std::move(content);
  r.InputTokens = 20;
  r.OutputTokens = 4;
  r.TokensUsed = 24;
  return r;
}

// Runs messages through a real agent over a scripted provider. A test calls Build first, since
// there is no agent before it, then queues the model's answers and sends a message; the recorder,
// the provider and the logs are read afterwards.
class CodeTurnTest : public ::testing::Test {
 protected:
  void Build(std::vector<std::shared_ptr<tools::Tool>> tools = RepoTools(),
             SessionSettings settings = DefaultSessionSettings()) {
    // The agent is tied to the provider held at this moment, so a test that replaces provider_ has
    // to call Build again.
    agent_ = ScriptedAgent(clock_, provider_, testing::TestConfig(std::move(settings)), RegistryWith(std::move(tools)));
    auto bot = std::make_shared<workspace::BotContext>();
    // These settings make the bot a code bot, which is what sends its messages through the code
    // turn.
    bot->BotID = "coder";
    bot->AgentType = "code";
    bot->CodeMode = true;
    bot_ = bot;
  }
  // The turn's context as the chat layer makes it: the recorder and a complete task reference.
  Context TurnContext(const Context& base = Context::Background()) {
    // The values follow the order of the struct's fields and fill all that Complete() asks for.
    // Were one of those empty, the gate's log record would lose its bot and turn.
    CodeTaskSessionRef ref{"coder", "s1", "/bots/coder", "/bots/coder/sessions/s1", "/repo", "turn-7"};
    return WithCodeTaskSession(WithCodeTaskRecorder(base, recorder_), ref);
  }
  ChatMessage Message(std::string text) {
    ChatMessage msg;
    msg.Body = std::move(text);
    // History() looks the session up by this same key.
    msg.SessionKey = "bot-coder-s1";
    msg.BotCtx = bot_;
    return msg;
  }
  std::vector<std::string> History() { return Shape(agent_->GetSession("bot-coder-s1")->Messages()); }

  // Starts at a fixed local time that no test moves, so the idle and daily resets see the same
  // clock on every run.
  base::ManualClock clock_{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>("prov");
  // The context shares this recorder, so a test can still read it after the turn.
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<const workspace::BotContext> bot_;
  LogRecorder logs_;
};

TEST(CodeLoopGraph, FiveNodesBuiltOnceAndDrawn) {
  Result<CodeGraph> a = codeLoopGraph();
  ASSERT_TRUE(a) << a.error().text();
  // The whole text is compared, so a renamed node, a changed edge or another order shows up here.
  // Solid arrows are the plain edges and dotted ones the conditional, drawn in the order in which
  // their targets were listed.
  EXPECT_EQ(codeLoopMermaid(),
            "flowchart TD\n"
            "    __start__([START])\n"
            "    prepare_request[\"prepare_request\"]\n"
            "    call_model[\"call_model\"]\n"
            "    inspect_response[\"inspect_response\"]\n"
            "    execute_tools[\"execute_tools\"]\n"
            "    advance_loop[\"advance_loop\"]\n"
            "    __end__([END])\n"
            "    __start__ --> prepare_request\n"
            "    prepare_request --> call_model\n"
            "    call_model --> inspect_response\n"
            "    inspect_response -.-> execute_tools\n"
            "    inspect_response -.-> advance_loop\n"
            "    inspect_response -.-> __end__\n"
            "    execute_tools --> advance_loop\n"
            "    advance_loop -.-> prepare_request\n"
            "    advance_loop -.-> __end__\n");
  // A second request for the graph has to succeed as well, now from the stored result.
  Result<CodeGraph> b = codeLoopGraph();
  ASSERT_TRUE(b);
}

// A write that applied, a passing verification and an answer that says so: no gate, the
// answer stands, the recorder hears the final record, the blocking turn returns its steps.
TEST_F(CodeTurnTest, WriteVerifyAndAnswerPassesTheGate) {
  Build();
  // Three model calls are scripted: write, verify, answer. With the write applied and the
  // verification passed, the gate has nothing to ask for and the third answer ends the turn.
  provider_->Push(ToolAnswer({Call("w1", "repo_write", Json{{"path", "main.go"}, {"content", "package main"}})}));
  provider_->Push(ToolAnswer({Call("v1", "repo_verify")}));
  provider_->Push(Answer("已修复 main.go 的空指针问题，测试通过。"));

  Result<Response> r = agent_->ProcessMessage(TurnContext(), Message("修复 main.go 里的空指针问题"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content, "已修复 main.go 的空指针问题，测试通过。");
  // The two tool answers cost 12 tokens each and the text answer 24, so the turn reports 48: usage
  // is summed over all calls, not taken from the last one.
  EXPECT_EQ(r->TokensUsed, 12 + 12 + 24);
  EXPECT_EQ(recorder_->gates(), std::vector<std::string>{});
  EXPECT_EQ(recorder_->finals(), 1);
  std::vector<std::string> types;
  for (const models::MessageStep& s : r->Steps) types.push_back(s.type);
  // The exact list also shows that no warning or thinking step was added.
  EXPECT_EQ(types, (std::vector<std::string>{"tool_call", "tool_result", "tool_call", "tool_result"}));
  // The keys come out sorted, content before path, although the call gave the path first.
  EXPECT_EQ(r->Steps[0].toolParams, R"({"content":"package main","path":"main.go"})");
  EXPECT_EQ(r->Steps[0].phase, "edit");
  auto requests = provider_->Requests();
  // Asserted before the requests are indexed, so that a shorter turn fails here instead of reading
  // past the end.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(testing::OfferedTools(requests[0]), (std::vector<std::string>{"repo_verify", "repo_write"}))
      << "the code runtime's tools";
  EXPECT_EQ(History().back(), "assistant:已修复 main.go 的空指针问题，测试通过。");
  auto summary = logs_.Records("code agent graph token summary");
  ASSERT_EQ(summary.size(), 1u);
  // The summary counts prepared requests over the whole turn, one for each of the three model
  // calls.
  EXPECT_EQ(summary[0]["iterations"], 3);
  EXPECT_EQ(summary[0]["graphEngine"], "kelvanto-stategraph");
}

// Claiming "已完成" without any write: the execution reminder once (reported as a gate), and
// the same claim afterwards is stored as the "未执行：…" notice.
TEST_F(CodeTurnTest, CompletionClaimWithoutWriteBecomesTheNotExecutedNotice) {
  Build();
  // The same claim is scripted twice. The first meets the execution gate and is sent back; the
  // second finds the reminder already sent and still no write, so codeLoopFinalize replaces its
  // text.
  provider_->Push(Answer("已完成修复。"));
  provider_->Push(Answer("已完成修复。"));

  Result<Response> r = agent_->ProcessMessage(TurnContext(), Message("修复 main.go 里的空指针问题"));
  ASSERT_TRUE(r) << r.error().text();
  // Written out in full because the constant is private to its source file; a change of the
  // wording there has to be repeated here.
  const std::string notice =
      "未执行：本轮没有成功写入仓库文件，因此不能声明已完成。请重新发起修改，或补充需要修改的目标文件/路径。";
  EXPECT_EQ(r->Content, notice);
  // Neither the first claim nor the reminder stays in the history: the user's message is followed
  // directly by the notice.
  EXPECT_EQ(History(), (std::vector<std::string>{"user:修复 main.go 里的空指针问题", "assistant:" + notice}));
  EXPECT_EQ(recorder_->gates(), std::vector<std::string>{"missing_repo_execution"});
  // The final report is made even though the model's own words were replaced.
  EXPECT_EQ(recorder_->finals(), 1);
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The reminder travels in the second request, the one built right after the gate asked.
  EXPECT_EQ(ControlTags(requests[1]), std::vector<std::string>{"code_execution"});
  auto gate = logs_.Records("code execution gate requested");
  ASSERT_EQ(gate.size(), 1u);
  // The bot and the turn come from the session reference that TurnContext puts on the context.
  EXPECT_EQ(gate[0]["botID"], "coder");
  EXPECT_EQ(gate[0]["turnID"], "turn-7");
}

// A claimed verification without a verify result: the final-gate reminder goes out once, and
// the same answer is then accepted as it is.
TEST_F(CodeTurnTest, VerificationClaimWithoutResultIsRemindedOnce) {
  Build();
  // The write succeeds, so the execution gate has no reason to act; what lacks support is the
  // claim in the answer that tests passed.
  provider_->Push(ToolAnswer({Call("w1", "repo_write", Json{{"path", "README.md"}})}));
  provider_->Push(Answer("已修改标题，测试通过。"));
  provider_->Push(Answer("已修改标题，测试通过。"));

  Result<Response> r = agent_->ProcessMessage(TurnContext(), Message("把 README.md 的标题修改一下"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content, "已修改标题，测试通过。");
  EXPECT_EQ(recorder_->gates(), std::vector<std::string>{"verification_claim_without_result"});
  EXPECT_EQ(recorder_->finals(), 1);
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Counted over all requests, so a reminder sent twice, or one left behind in a later request,
  // would both show.
  int reminded = 0;
  for (const auto& req : requests) {
    for (const std::string& tag : ControlTags(req)) reminded += tag == "code_final_gate" ? 1 : 0;
  }
  EXPECT_EQ(reminded, 1);
  // The reminder is the last message of the third request, after the tool result, and names the
  // reason the gate gave.
  EXPECT_TRUE(requests[2].Messages.back().Content.starts_with(
      "[system:code_final_gate] Code Agent final-answer review failed: verification_claim_without_result."));
  // The kept answer carries the finding for the chat to show.
  ASSERT_FALSE(r->Steps.empty());
  // The finding comes last because it is added when the answer is settled, after the tool steps,
  // and this answer brings no thoughts to follow it.
  EXPECT_EQ(r->Steps.back().type, "warning");
  EXPECT_EQ(r->Steps.back().meta.get(), (Json{{"finalGate", "verification_claim_without_result"}}));
}

// A failing verification and an answer claiming success: after the one reminder the claim is
// kept, with the gate's finding among its steps.
TEST_F(CodeTurnTest, FailedVerificationClaimedCompleteKeepsTheFinding) {
  // The verification tool itself works and reports a failed run. That differs from a tool that
  // returns an error, which the table in RepoResults covers.
  Build({std::make_shared<FakeTool>("repo_write",
                                    [](const Context&, const Json& args) -> Result<Json> {
                                      return Json{{"status", "ok"}, {"path", args.value("path", "")}};
                                    }),
         std::make_shared<FakeTool>("repo_verify", [](const Context&, const Json&) -> Result<Json> {
           return Json{{"status", "failed"}, {"passed", false}};
         })});
  provider_->Push(ToolAnswer({Call("w1", "repo_write", Json{{"path", "main.go"}, {"content", "package main"}})}));
  provider_->Push(ToolAnswer({Call("v1", "repo_verify")}));
  // The first claim brings the reminder, the second is kept.
  provider_->Push(Answer("已完成修复。"));
  provider_->Push(Answer("已完成修复。"));

  Result<Response> r = agent_->ProcessMessage(TurnContext(), Message("修复 main.go 里的空指针问题"));
  ASSERT_TRUE(r) << r.error().text();
  // The text stands, unlike in the test without a write: a repository write succeeded, so the
  // notice doesn't apply.
  EXPECT_EQ(r->Content, "已完成修复。");
  std::vector<std::string> findings;
  for (const models::MessageStep& s : r->Steps) {
    // Other warnings may have no metadata object, so both the type and the metadata are tested
    // before the finding is read.
    if (s.type == "warning" && s.meta.get().is_object()) findings.push_back(s.meta.get().value("finalGate", ""));
  }
  // One entry, although the answer was judged twice: the first judgement led to the reminder and
  // only the second left a step.
  EXPECT_EQ(findings, std::vector<std::string>{"failed_verification_claimed_complete"});
  EXPECT_EQ(logs_.Records("code final answer kept with a gate finding").size(), 1u);
}

// What the repository tools' results tell the turn.
TEST(CodeTurnTracking, RepoResults) {
  // Each case feeds one tool result to a fresh state and lists what the turn should then know. A
  // write counts as applied only with the status "ok", and a patch needs "applied" true as well,
  // so a conflict or an unapplied patch leaves no changed files.
  struct Case {
    std::string tool;
    Json result;
    // The tool ended with an error instead of a result.
    bool failed;
    bool write_ok;
    // Paths are kept with forward slashes, so "src\\a.go" is expected as "src/a.go".
    std::vector<std::string> files;
    // Stays empty for writes. For a verification, "passed" true or the status "ok" alone gives
    // "passed", while an error gives "failed".
    std::string outcome;
    // Tells whether the verification ran to an end, not whether it passed: true for "failed" and
    // "no_commands", false when the tool itself broke down.
    bool verified;
  } cases[] = {
      {"repo_write", Json{{"status", "ok"}, {"path", "src\\a.go"}}, false, true, {"src/a.go"}, "", false},
      {"repo_write", Json{{"status", "conflict"}, {"path", "a.go"}}, false, false, {}, "", false},
      {"repo_patch", Json{{"status", "ok"}, {"applied", true}, {"files", {"a.go", "b.go"}}}, false, true, {"a.go", "b.go"}, "", false},
      {"repo_patch", Json{{"status", "ok"}, {"applied", false}}, false, false, {}, "", false},
      {"repo_verify", Json{{"status", "no_commands"}}, false, false, {}, "no_commands", true},
      {"repo_verify", Json{{"passed", true}}, false, false, {}, "passed", true},
      {"repo_verify", Json{{"status", "ok"}}, false, false, {}, "passed", true},
      {"repo_verify", Json{{"status", "failed"}, {"passed", false}}, false, false, {}, "failed", true},
      {"repo_verify", Json(), true, false, {}, "failed", false},
  };
  for (const Case& c : cases) {
    // Created anew for each case, because the flags only describe this one result if nothing
    // remains from the case before.
    codeLoopState st;
    ToolOutcome out;
    out.result = c.result;
    if (c.failed) out.err = Error("verify crashed");
    trackRepoToolResult(st, Call("x", c.tool), out);
    const std::string label = c.tool + " " + c.result.dump();
    // Every case that isn't a verification is a write attempt, also the conflict and the patch
    // that wasn't applied.
    EXPECT_EQ(st.Code.RepoWriteAttempted, c.tool != "repo_verify") << label;
    EXPECT_EQ(st.Code.RepoWriteSucceeded, c.write_ok) << label;
    EXPECT_EQ(st.Code.ChangedFiles, c.files) << label;
    // Seen even when the verification crashed, which is where it differs from
    // RepoVerifiedThisTurn.
    EXPECT_EQ(st.Code.RepoVerifySeen, c.tool == "repo_verify") << label;
    EXPECT_EQ(st.Code.VerificationOutcome, c.outcome) << label;
    EXPECT_EQ(st.RepoVerifiedThisTurn, c.verified) << label;
  }
}

// A streamed code turn sends the plain turn's event kinds (no live reasoning), and "chat:done"
// without "reasoningContent"; the segments' limit ends a turn that never answers with the
// graph's own error.
TEST_F(CodeTurnTest, StreamedTurnEventsAndExhaustion) {
  Build();
  // The first argument holds the pieces sent to the stream, the second the complete response that
  // the call returns. This round has reasoning and a tool call but no content.
  provider_->Stream({ReasoningDelta("先写文件"), DoneDelta({Call("w1", "repo_write", Json{{"path", "README.md"}})})},
                    ToolAnswer({Call("w1", "repo_write", Json{{"path", "README.md"}})}));
  // Says that only documentation changed and claims no test run, so the gate lets it pass without
  // a verification.
  const std::string answer = "已修改 README 标题，只涉及文档，无需命令验证。";
  provider_->Stream({ContentDelta(answer), DoneDelta()}, Answer(answer));
  EventLog events;
  ASSERT_TRUE(agent_->ProcessMessageStream(TurnContext(), Message("把 README.md 的标题修改一下"), events.Emitter()));
  std::vector<std::string> kinds;
  for (const auto& [event, payload] : events.Events()) {
    // An event with a type is named with it, as in "chat:step:tool_call"; the others keep their
    // bare name.
    kinds.push_back(event + (payload.contains("type") ? ":" + payload["type"].get<std::string>() : ""));
    EXPECT_FALSE(payload.contains("reasoningContentDelta"));
  }
  // The first delta comes before the tool steps: a started tool call makes clearStreamedDelta send
  // a clear, even with no text shown.
  EXPECT_EQ(kinds, (std::vector<std::string>{"chat:delta", "chat:step:tool_call", "chat:step:tool_result",
                                             "chat:delta", "chat:delta", "chat:done"}));
  auto done = events.Of("chat:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["content"], answer);
  EXPECT_FALSE(done[0].contains("reasoningContent"));
  // The answer was held back during the call, so codeLoopFinalize sent it in one piece.
  EXPECT_EQ(events.Of("chat:delta")[2]["content"], answer) << "not streamed live: sent whole";

  SessionSettings tight = DefaultSessionSettings();
  // One call per segment and one continuation leave room for two model calls in the whole turn.
  tight.MaxIterations = 1;
  tight.MaxContinuations = 1;
  // A new provider starts with no queued answers and no recorded requests, so index 1 below means
  // the second request of this turn.
  provider_ = std::make_shared<ScriptedProvider>("prov");
  Build(RepoTools(), tight);
  provider_->Push(ToolAnswer({Call("w1", "repo_write", Json{{"path", "a.md"}})}));
  // The script calls a tool again even in the forced round, so the turn never gets a final answer.
  provider_->Push(ToolAnswer({Call("w2", "repo_write", Json{{"path", "b.md"}})}));
  EventLog segments;
  Status st = agent_->ProcessMessageStream(TurnContext(), Message("修改 a.md 和 b.md"), segments.Emitter());
  ASSERT_FALSE(st);
  // The graph adds the name of the failing node in front; the rest is the message of
  // codeLoopAdvance, with 2 requests and 1 + 1 segments.
  EXPECT_EQ(st.error().text(),
            "error in node advance_loop: code agent graph exceeded 2 iterations across 2 continuations");
  // Only the step from the first segment to the second is announced; running out of segments gives
  // the error instead.
  ASSERT_EQ(segments.Steps("warning").size(), 1u);
  EXPECT_EQ(segments.Steps("warning")[0]["content"], "任务较复杂，自动续接执行（第 1/1 轮续接）");
  EXPECT_TRUE(provider_->Requests()[1].Tools.empty()) << "the last call of the last segment is forced";
  EXPECT_TRUE(segments.Of("chat:done").empty());
}

// The user stops a streamed code turn while its tools run: the turn ends at once with the
// context's error from the node that noticed, nothing more is sent, the tool group is closed.
TEST_F(CodeTurnTest, StreamedTurnStopsPromptlyOnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The latches are shared because the tool may still be running when the turn has returned.
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  Build({std::make_shared<FakeTool>("repo_write", [cancel = cancel, release, finished](const Context&,
                                                                                      const Json&) -> Result<Json> {
    // Cancelling from inside the tool makes sure that the stop falls while the tools run, not
    // before or after.
    cancel();
    release->wait();  // ignores the cancel
    finished->count_down();
    return Json{{"status", "ok"}};
  })});
  provider_->Push(ToolAnswer({Call("w1", "repo_write", Json{{"path", "a.md"}})}));
  EventLog events;
  // The tool is still blocked when this returns. If the turn waited for it, the test would hang
  // here, since the latch is released only on the next line.
  Status st = agent_->ProcessMessageStream(TurnContext(ctx), Message("修改 a.md"), events.Emitter());
  release->count_down();
  // Waits for the tool to get through, so that it isn't still in its work when the fixture is torn
  // down.
  finished->wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "error in node execute_tools: context canceled");
  // The error's kind has to survive the wrapping, as callers tell a stop from a failure by it.
  EXPECT_TRUE(is(st.error(), ErrorKind::kCanceled));
  EXPECT_TRUE(events.Of("chat:done").empty());
  EXPECT_TRUE(events.Steps("tool_result").empty());
  // The stored call gets an error as its result, so the history has no call left without an answer
  // for the next request.
  EXPECT_EQ(History(), (std::vector<std::string>{"user:修改 a.md", "assistant(w1)", "tool[w1]:Error: context canceled"}));
  // A stopped turn has no accepted answer and so reports none.
  EXPECT_EQ(recorder_->finals(), 0);
}

// A failed model call leaves the graph through the runner's wrapping.
TEST_F(CodeTurnTest, ModelFailureIsWrappedWithTheNode) {
  Build();
  provider_->Fail("boom");
  Result<Response> r = agent_->ProcessMessage(TurnContext(), Message("修改 a.md"));
  ASSERT_FALSE(r);
  // Three layers show in the text: the graph names the node, codeLoopCallModel adds the iteration,
  // and the fallback over the providers gives the last cause.
  EXPECT_EQ(r.error().text(),
            "error in node call_model: LLM call failed (iteration 1): all 1 providers exhausted, last error: boom");
}

}  // namespace
}  // namespace kelvanto::agent

namespace kelvanto::agent {
namespace {

// A verification printing more than the model's budget: the next request of the code turn
// still opens with the user's request, the output is cut with a mark, and the steps say so.
TEST_F(CodeTurnTest, AVerificationOverTheBudgetKeepsTheRequest) {
  SessionSettings settings = DefaultSessionSettings();
  settings.MaxToolResultChars = 400000;  // the application's defaults
  settings.DefaultContextTokens = 1000000;
  std::vector<std::shared_ptr<tools::Tool>> tools = RepoTools();
  // Replaces the verification at index 1 and keeps the write tool from RepoTools.
  tools[1] = std::make_shared<FakeTool>("repo_verify", [](const Context&, const Json&) -> Result<Json> {
    // The output of 290184 characters stays under the 400000 set above, so that setting alone
    // wouldn't cut it.
    return Json{{"status", "ok"}, {"passed", true}, {"output", std::string(290184, 'v')}};
  });
  Build(std::move(tools), settings);
  provider_->Push(ToolAnswer({Call("w1", "repo_write", Json{{"path", "main.go"}, {"content", "package main"}})}));
  provider_->Push(ToolAnswer({Call("v1", "repo_verify")}));
  provider_->Push(Answer("已修复 main.go 的空指针问题，测试通过。"));

  Result<Response> r = agent_->ProcessMessage(TurnContext(), Message("修复 main.go 里的空指针问题"));
  ASSERT_TRUE(r) << r.error().text();
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The third request is the first one that carries the verification's output.
  const std::vector<models::Message>& last = requests[2].Messages;
  ASSERT_FALSE(last.empty());
  // Making room must cost the tool output, not the request: without the user's message in front
  // the model would no longer know its task.
  EXPECT_EQ(last.front().Role, "user");
  EXPECT_EQ(last.front().Content, "修复 main.go 里的空指针问题");
  bool cut = false;
  for (const models::Message& m : last) {
    // Only the fixed start of the mark is searched for, so the figures after it may change.
    if (m.Role == "tool" && m.Content.find("[truncated to fit the model's context:") != std::string::npos) cut = true;
  }
  EXPECT_TRUE(cut);
  int noted = 0;
  for (const models::MessageStep& s : r->Steps) {
    // Told from other warnings by its metadata key. Build adds this step once per turn, however
    // often a result is cut.
    if (s.type == "warning" && s.meta.get().contains("resultCut")) ++noted;
  }
  EXPECT_EQ(noted, 1);
}

}  // namespace
}  // namespace kelvanto::agent
