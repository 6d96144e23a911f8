/*
 * Checks the request helpers on their own through tables of inputs, then whole requests built by a
 * Session. The RequestTest fixture registers two plain tools and one MCP tool, and NewSession
 * makes an agent with a session that starts from a given history. The fixture tests then compare
 * requests, stored messages, token counts and log records. A session keeps only a weak hold on its
 * agent, so agent_ has to live as long as the session is used.
 */
#include "agent/request_builder.h"

#include <gtest/gtest.h>

#include "agent/context_budget.h"
#include "agent/context_profiles.h"
#include "agent/context_test_util.h"
#include "agent/prompt.h"
#include "base/text.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::agent {
namespace {

using testing::Assistant;
using testing::Calls;
using testing::LogRecorder;
using testing::Msg;
using testing::Shape;
using testing::TestAgent;
using testing::TestConfig;
using testing::ToolResult;
using testing::User;
using V = std::vector<std::string>;

// Only the name matters here: the tests below expect workspace_read in the assistant runtime and
// repo_grep in the code runtime.
class DescribedTool : public tools::Tool {
 public:
  explicit DescribedTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "does " + name_; }
  Result<base::Json> Execute(const Context&, const base::Json&) const override { return base::Json("ok"); }
  std::string Name() const override { return name_; }
  base::Json Schema() const override { return {{"type", "object"}}; }

 private:
  std::string name_;
};

// Unlike DescribedTool it names a service. The tests expect it in a request only once
// SetAllowedMcpServers holds that name, so the two strings must match.
class ServiceTool : public tools::McpTool {
 public:
  ServiceTool(std::string name, std::string service) : name_(std::move(name)), service_(std::move(service)) {}
  std::string Description() const override { return "looks up " + name_; }
  Result<base::Json> Execute(const Context&, const base::Json&) const override { return base::Json("ok"); }
  std::string Name() const override { return name_; }
  base::Json Schema() const override { return {{"type", "object"}}; }
  std::string McpServerName() const override { return service_; }

 private:
  std::string name_;
  std::string service_;
};

TEST(IterationHint, OnlyAtThreeSixAndFromNineOn) {
  // Running on to 12 shows that the last stage is open-ended: 10 and 11 get a hint although they
  // are no multiples of three.
  for (int iteration = 0; iteration <= 12; ++iteration) {
    const bool want = iteration == 3 || iteration == 6 || iteration >= 9;
    for (bool code : {false, true}) {
      auto hint = buildIterationHint(iteration, "fix the login page", code);
      ASSERT_EQ(hint.has_value(), want) << iteration << " code=" << code;
      if (!hint) continue;
      EXPECT_EQ(hint->Type, "iteration_nudge");
      EXPECT_TRUE(hint->Content.starts_with("[system:iteration_nudge] ")) << hint->Content;
      EXPECT_NE(hint->Content.find("「fix the login page」"), std::string::npos);
      // Compared as two booleans, so the check works both ways: code hints must name code-mode and
      // assistant hints must not.
      EXPECT_EQ(hint->Content.find("code-mode") != std::string::npos, code) << hint->Content;
    }
  }
  EXPECT_EQ(buildIterationHint(3, "q", false)->Content,
            "[system:iteration_nudge] reminder — the user's question is: 「q」. Stay focused on this goal.");
  EXPECT_EQ(buildIterationHint(6, "q", true)->Content,
            "[system:iteration_nudge] code-mode checkpoint — the user's request is: 「q」. If edits are complete, run "
            "relevant `repo_verify` commands when meaningful, or explain why command verification is not applicable "
            "or not practical, then prepare the final answer.");
  EXPECT_EQ(buildIterationHint(10, "q", false)->Content,
            "[system:iteration_nudge] approaching step limit. The user's question is: 「q」. Wrap up with your best "
            "answer using the information gathered so far.");
}

TEST(IterationHint, LongUserTextIsCutAtACharacterBoundary) {
  // Exactly 100 bytes is still within the limit, so the closing bracket follows the whole text
  // directly, with no dots between.
  const std::string exact(100, 'a');
  EXPECT_NE(buildIterationHint(3, exact, false)->Content.find("「" + exact + "」"), std::string::npos);

  // Byte 100 falls inside the three-byte character: the cut keeps 99 bytes, never half of it.
  const std::string split = std::string(99, 'a') + "\u4f60\u597d";
  const std::string hint = buildIterationHint(3, split, false)->Content;
  EXPECT_TRUE(base::ValidUTF8(hint));
  EXPECT_NE(hint.find("「" + std::string(99, 'a') + "...」"), std::string::npos) << hint;
  // A broken character replaced by U+FFFD would still be valid UTF-8 and pass the check above, so
  // the replacement character is ruled out separately.
  EXPECT_EQ(hint.find("\ufffd"), std::string::npos);
}

TEST(ScheduleKeyword, PrefixRules) {
  // Blanks in front are skipped when looking for the keyword but kept in the result, so "  调用工具 x"
  // comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"明天提醒我开会", "调用工具 明天提醒我开会"},
      {"  每天八点 ", "调用工具   每天八点 "},  // the untrimmed text follows
      {"调用工具查看日程", "调用工具查看日程"},
      {"  调用工具 x", "  调用工具 x"},
      {"   ", "   "},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(prefixScheduleToolUseKeyword(in), want) << in;

  // The image stands in front of the text here, so the keyword has to go to the first part of type
  // "text", at index 1, and not simply to the first part.
  models::Message with_text = User("remind me");
  with_text.Parts = {models::MessagePart{}, models::MessagePart{}};
  with_text.Parts[0].Type = "image_url";
  with_text.Parts[1].Type = "text";
  with_text.Parts[1].Text = "remind me";
  models::Message image_only = User("  ");
  image_only.Parts = {models::MessagePart{}};
  image_only.Parts[0].Type = "image_base64";
  // The new part gets the trimmed words, "at nine", unlike prefixScheduleToolUseKeyword, which
  // keeps the blanks of its input. The blank content of image_only leaves the bare keyword without
  // a trailing space.
  models::Message image_and_words = User(" at nine ");
  image_and_words.Parts = image_only.Parts;
  const MessageList out = injectScheduleToolUseKeyword(
      {with_text, Assistant("sure"), Msg("user", "[system: x]"), image_only, image_and_words});
  EXPECT_EQ(out[0].Content, "调用工具 remind me");
  EXPECT_EQ(out[0].Parts[1].Text, "调用工具 remind me");
  EXPECT_EQ(out[0].Parts.size(), 2u);
  EXPECT_EQ(out[1].Content, "sure");
  EXPECT_EQ(out[2].Content, "[system: x]") << "control messages are left alone";
  ASSERT_EQ(out[3].Parts.size(), 2u);
  EXPECT_EQ(out[3].Parts[0].Type, "text");
  EXPECT_EQ(out[3].Parts[0].Text, "调用工具");
  EXPECT_EQ(out[4].Parts[0].Text, "调用工具 at nine");
}

// The exclusions win over the look-up words. "谢谢，帮我查一下" holds 查 and "翻译这份文件" holds 文件, yet the
// thanks and the request to translate make both false. Upper case does not hide an exclusion, as
// "WITHOUT TOOLS" shows.
TEST(McpBenefit, ExclusionsThenLookupWords) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"   ", false},
      {"帮我查一下最新的论文", true},
      {"Search the latest papers on graphene", true},
      {"请读取这个文件", true},
      {"today's schedule?", true},
      {"不要调用工具，直接告诉我最新消息", false},
      {"answer WITHOUT TOOLS: latest news", false},
      {"hello, can you search this", false},
      {"History of the file system", false},  // "hi" as a prefix
      {"谢谢，帮我查一下", false},
      {"翻译这份文件", false},
      {"什么是最新的标准", false},
      {"写一首关于今天的诗", false},
      {"summarize our conversation so far", false},  // no look-up word: no push to a tool
      {"我们刚才聊了什么", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(questionLikelyBenefitsFromMcp(text), want) << text;
}

// A test calls NewSession with the model, the history and perhaps a bot, then builds requests from
// the returned session. NewSession replaces agent_, which sessions reach through a weak pointer,
// so finish with one session's requests before asking for the next.
class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    registry_->RegisterAll({std::make_shared<DescribedTool>("workspace_read"), std::make_shared<DescribedTool>("repo_grep"),
                            std::make_shared<ServiceTool>("lit_search", "literature-library")});
  }
  std::shared_ptr<Session> NewSession(std::string model, std::vector<models::Message> history,
                                      std::shared_ptr<const workspace::BotContext> bot = nullptr) {
    agent_ = TestAgent(clock_, TestConfig(), registry_);
    return agent_->GetOrCreateSessionWithContext("k", model, std::move(bot), history);
  }
  // Keeps the order of the request, so comparisons check the order too. It is not the order of
  // registration: lit_search comes out before workspace_read.
  static std::vector<std::string> ToolNames(const models::Request& req) {
    std::vector<std::string> out;
    for (const auto& t : req.Tools) out.push_back(t["function"]["name"].get<std::string>());
    return out;
  }

  base::ManualClock clock_{base::SysTime{}};
  std::shared_ptr<tools::Registry> registry_ = tools::NewRegistry();
  std::shared_ptr<Agent> agent_;
};

// The finished first turn shrinks to its question and answer. The open turn keeps its call, and
// its 6000-character result is cut to 4000, the figure passed to buildRequestWithOpts, plus the
// truncation mark.
TEST_F(RequestTest, AssemblesPromptToolsAndShapedHistoryWithoutTouchingTheSession) {
  const std::vector<models::Message> history = {
      User("q1"), Calls({"a"}), ToolResult("a", std::string(6000, 'r')), Assistant("a1"),
      User("q2"), Calls({"b"}), ToolResult("b", std::string(6000, 's'))};
  auto session = NewSession("claude-sonnet", history);
  session->SetAllowedMcpServers({"literature-library"});

  // The question "q2" holds no look-up word, so no MCP hint is expected at the end of the messages
  // although a service is selected.
  const models::Request req = session->buildRequestWithOpts(false, 0, 4000, "q2", false);
  EXPECT_EQ(req.Model, "claude-sonnet");
  EXPECT_EQ(req.SystemPrompt, agent_->BuildSystemPrompt(nullptr, "claude-sonnet"));
  EXPECT_EQ(ToolNames(req), (V{"lit_search", "workspace_read"})) << "assistant runtime: no repo_* tools";
  EXPECT_EQ(Shape(req.Messages), (V{"user:q1", "assistant:a1", "user:q2", "assistant(b)",
                                    "tool[b]:" + std::string(4000, 's') + "\n...[truncated]"}));
  EXPECT_FALSE(req.Stream);
  EXPECT_EQ(req.MaxTokens, 0);

  EXPECT_EQ(Shape(session->Messages()), Shape(history)) << "the stored history is untouched";
}

// One session serves all the calls, which works only because building a request leaves the stored
// messages alone.
TEST_F(RequestTest, HintsExistOnlyInTheRequest) {
  auto session = NewSession("gpt-4o", {User("find the latest paper on X"), Calls({"a"}), ToolResult("a")});
  session->SetAllowedMcpServers({"literature-library"});
  const std::string question = "find the latest paper on X";

  const models::Request first = session->buildRequestWithOpts(false, 0, 4000, question, false);
  ASSERT_FALSE(first.Messages.empty());
  EXPECT_EQ(first.Messages.back().Content,
            "[system:mcp_tool_first] MCP services are selected and relevant for this turn. Before answering, call "
            "one appropriate MCP tool to obtain evidence, perform part of the task, or narrow the problem. If no "
            "selected MCP tool is applicable, briefly say why and then answer. User request: "
            "\"find the latest paper on X\"");

  // A forced final request carries no tools, so a hint telling the model to call one could not be
  // followed.
  const models::Request forced = session->buildRequestWithOpts(true, 0, 4000, question, false);
  EXPECT_TRUE(forced.Tools.empty());
  EXPECT_EQ(Shape(forced.Messages).back(), "tool[a]:ok") << "force-final: no MCP hint";
  EXPECT_EQ(Shape(session->buildRequestWithOpts(false, 0, 4000, question, true).Messages).back(), "tool[a]:ok")
      << "bootstrap: no MCP hint";

  const models::Request third = session->buildRequestWithOpts(false, 3, 4000, question, false);
  EXPECT_TRUE(third.Messages.back().Content.starts_with("[system:iteration_nudge] reminder"));
  EXPECT_EQ(Shape(session->buildRequestWithOpts(false, 3, 4000, question, true).Messages).back(), "tool[a]:ok");
  // Iteration 4 is past the first request and between two nudges, so neither hint applies even
  // with a service selected.
  EXPECT_EQ(Shape(session->buildRequestWithOpts(false, 4, 4000, question, false).Messages).back(), "tool[a]:ok");
  EXPECT_EQ(session->MessageCount(), 3u);

  session->SetAllowedMcpServers({});
  EXPECT_EQ(Shape(session->buildRequestWithOpts(false, 0, 4000, question, false).Messages).back(), "tool[a]:ok")
      << "no MCP services selected: no hint";
}

// The bot's ID switches the keyword on. It goes on the older question as well as the newest, and a
// question that already begins with it does not get it twice.
TEST_F(RequestTest, ScheduleAssistantRequestsCarryTheKeywordTheHistoryDoesNot) {
  auto bot = std::make_shared<workspace::BotContext>();
  bot->BotID = std::string(specialassistants::kScheduleAssistantID);
  auto session = NewSession("gpt-4o", {User("明天提醒我开会"), Assistant("好的"), User("调用工具 查看日程")}, bot);
  EXPECT_TRUE(session->shouldInjectScheduleToolUseKeyword());
  const models::Request req = session->buildRequestWithOpts(false, 0, 4000, "调用工具 查看日程", false);
  EXPECT_EQ(Shape(req.Messages), (V{"user:调用工具 明天提醒我开会", "assistant:好的", "user:调用工具 查看日程"}));
  EXPECT_EQ(session->Messages()[0].Content, "明天提醒我开会");

  auto plain = NewSession("gpt-4o", {User("明天提醒我开会")});
  EXPECT_FALSE(plain->shouldInjectScheduleToolUseKeyword());
}

// AgentType decides the runtime, through Session::isCodeBot, and the tool list turns round with
// it: repo_grep is offered and workspace_read is not. Iteration 9 is the first of the last hint
// stage.
TEST_F(RequestTest, CodeBotsGetTheCodeRuntimeAndItsHints) {
  auto bot = std::make_shared<workspace::BotContext>();
  bot->BotID = "coder";
  bot->AgentType = "code";
  auto session = NewSession("gpt-4o", {User("fix it")}, bot);
  EXPECT_EQ(session->runtime(), "code");
  const models::Request req = session->buildRequestWithOpts(false, 9, 4000, "fix it", false);
  EXPECT_EQ(ToolNames(req), (V{"repo_grep"}));
  EXPECT_TRUE(req.Messages.back().Content.starts_with("[system:iteration_nudge] code-mode step limit"));
}

// No MCP service is selected and iteration 2 gets no hint, so workspace_read is the one tool
// counted and the roles are those of the three stored messages.
TEST_F(RequestTest, DebugRecordCarriesTheBudgetFigures) {
  LogRecorder logs;
  auto session = NewSession("deepseek-chat", {User("q"), Calls({"a"}), ToolResult("a")});
  const models::Request req = session->buildRequestWithOpts(false, 2, 4000, "q", false);
  auto records = logs.Records("buildRequest tools decision");
  ASSERT_EQ(records.size(), 1u);
  const base::Json& r = records[0];
  EXPECT_EQ(r["context_profile"], "deepseek-v4-1m");
  EXPECT_EQ(r["context_profile_source"], "builtin");
  EXPECT_EQ(r["context_window"], 1000000);
  EXPECT_EQ(r["tools_count"], 1);
  EXPECT_EQ(r["message_roles"], "user,assistant(tool_calls),tool");
  EXPECT_EQ(r["iteration"], 2);
  // The expected hash and token figures are computed again from the returned request, so the
  // record has to describe that very request.
  EXPECT_EQ(r["system_prompt_cache_hash"], systemPromptCacheHash(req.SystemPrompt));
  EXPECT_EQ(r["est_prompt_tokens"], estimateRequestTokenBreakdown(req.SystemPrompt, req.Messages).Prompt);
  EXPECT_EQ(r["tool_result_messages"], 1);
  EXPECT_EQ(r["promptVersion"], "2026-06-policy-v13");
  EXPECT_EQ(r["policyMode"], "default");
  EXPECT_EQ(r["allowedMcp_nil"], true);
  EXPECT_EQ(r["has_image"], false);
}

TEST_F(RequestTest, EffectiveContextTokensCountTheShapedHistoryWithoutHints) {
  auto session = NewSession("gpt-4o", {User("q1"), Calls({"a"}), ToolResult("a", std::string(30000, 'r')),
                                       Assistant("a1"), User("q2"), Calls({"b"}),
                                       ToolResult("b", std::string(30000, 's'))});
  // gpt-4o's profile keeps 8000 characters of a result; the earlier group is collapsed.
  const int64_t want = estimateMessageTokens(User("q1")) + estimateMessageTokens(Assistant("a1")) +
                       estimateMessageTokens(User("q2")) + estimateMessageTokens(Calls({"b"})) +
                       estimateMessageTokens(ToolResult("b", std::string(8000, 's') + "\n...[truncated]"));
  // By the rules of estimateTokens, each two-byte text costs 1 + 4 = 5 tokens. The last result has
  // 8000 + 15 bytes, so 8015 / 3 = 2671, plus 4 makes 2675 tokens, against 10004 for the full
  // 30000 bytes.
  EXPECT_EQ(session->EffectiveContextTokens(), want);
}

TEST_F(RequestTest, FilterValidToolCallsDropsWhatTheRuntimeDoesNotOffer) {
  LogRecorder logs;
  auto session = NewSession("gpt-4o", {User("q")});
  std::vector<models::ToolCall> calls(4);
  calls[0].Name = "workspace_read";
  calls[0].ID = "1";
  calls[1].Name = "repo_grep";
  calls[1].ID = "2";
  calls[2].Name = "made_up";
  calls[2].ID = "3";
  calls[3].Name = "lit_search";
  calls[3].ID = "4";
  auto [valid, dropped] = session->filterValidToolCalls(calls);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].ID, "1");
  EXPECT_EQ(dropped, 3) << "repo_* in the assistant runtime, an unknown tool, an MCP tool not selected";
  auto warnings = logs.Records("discarding hallucinated tool call: tool not available for runtime");
  // The warnings follow the order of the calls, so index 1 is made_up. Its list of available names
  // leaves out lit_search, as no service is selected yet.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[1]["tool"], "made_up");
  EXPECT_EQ(warnings[1]["runtime"], "assistant");
  EXPECT_EQ(warnings[1]["available"], base::Json::array({"workspace_read"}));

  session->SetAllowedMcpServers({"literature-library"});
  EXPECT_EQ(session->filterValidToolCalls(calls).first.size(), 2u);
  auto none = session->filterValidToolCalls({});
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(none.second, 0);
}

// A long session: 5,000 messages, most of them tool-call groups with sizeable results, ending
// with the user's newest question.
std::vector<models::Message> LongHistory() {
  std::vector<models::Message> out;
  // Runs on across turns, so each call ID in the whole history is different and a result can match
  // only its own call.
  int call = 0;
  auto turn = [&](int rounds) {
    out.push_back(User("question " + std::to_string(out.size()) + std::string(200, 'q')));
    for (int round = 0; round < rounds; ++round) {
      const std::string a = "c" + std::to_string(call++);
      const std::string b = "c" + std::to_string(call++);
      out.push_back(Calls({a, b}));
      out.push_back(ToolResult(a, std::string(6000, 'r')));
      out.push_back(ToolResult(b, std::string(3000, 's')));
    }
    out.push_back(Assistant("answer " + std::string(800, 'a')));
  };
  while (out.size() + 11 <= 4994) turn(3);  // 454 turns of 11 messages
  turn(1);                                  // 5 more
  out.push_back(User("the newest question"));
  return out;
}

// Each model gets a session of its own. The budget is worked out again from the system prompt and
// tools of the finished request, so the check does not lean on figures from the builder.
TEST_F(RequestTest, LongSessionRequestStaysWithinTheMessageBudget) {
  const std::vector<models::Message> history = LongHistory();
  ASSERT_EQ(history.size(), 5000u);
  for (const char* model : {"gpt-4o", "deepseek-chat", "mistral"}) {
    auto session = NewSession(model, history);
    // None of these iterations gets a nudge, and no MCP service is selected, so the last message
    // must be the user's question itself.
    for (int iteration : {0, 1, 5}) {
      const models::Request req = session->buildRequestWithOpts(false, iteration, 4000, "question", false);
      const ModelContextProfile profile = resolveModelContextProfile(model, session->settings());
      const ContextBudget budget = resolveContextBudget(req.SystemPrompt, req.Tools, profile);
      const RequestTokenBreakdown est = estimateRequestTokenBreakdown(req.SystemPrompt, req.Messages);
      EXPECT_LE(est.Messages, budget.MessageBudget) << model << " iteration " << iteration;
      EXPECT_EQ(req.Messages.back().Content, "the newest question") << model << ": the newest turn is always sent";
      // When sanitizeMessages changes nothing, trimming to the budget has left no call without its
      // results and no result without its call.
      EXPECT_EQ(Shape(sanitizeMessages(req.Messages)), Shape(req.Messages)) << "nothing half-answered is sent";
    }
  }
}

}  // namespace
}  // namespace kelvanto::agent
