/*
 * Runs history compaction against a scripted model: a test builds a session with a known history,
 * queues an answer or a failure, compacts, then checks the request that went out and the history
 * left behind. Answers have to be queued before the compaction starts, and a callback inside the
 * provider stands in for changes made while the summary is being written. The later tests call the
 * local summary, the summary budget and the overflow classifier directly, without a session.
 */
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include "agent/context_profiles.h"
#include "agent/context_test_util.h"

namespace kelvanto::agent {
namespace {

using testing::Assistant;
using testing::Calls;
using testing::LogRecorder;
using testing::Msg;
using testing::ScriptedAgent;
using testing::ScriptedProvider;
using testing::Shape;
using testing::TestConfig;
using testing::ToolResult;
using testing::User;
using V = std::vector<std::string>;

// "u<i>"/"a<i>" pairs: user and assistant messages numbered from 0.
std::vector<models::Message> Chat(int messages) {
  std::vector<models::Message> out;
  // The role follows the parity of the index and the text carries the index, so an expectation
  // such as u4 pins both the speaker and the position. Chat(14) runs from u0 to a13.
  for (int i = 0; i < messages; ++i) out.push_back(i % 2 == 0 ? User("u" + std::to_string(i)) : Assistant("a" + std::to_string(i)));
  return out;
}

// The start iterator is advanced without a check, so from must not exceed the size; the caller
// asserts the size first.
V ShapeOf(const std::vector<models::Message>& messages, size_t from) {
  return Shape(std::vector<models::Message>(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()));
}

class CompactionTest : public ::testing::Test {
 protected:
  // Every call replaces agent_, so the fixed key finds no session of an earlier call and the given
  // history is the starting one. The provider stays the same, and its recorded requests carry over
  // to the next session.
  std::shared_ptr<Session> NewSession(std::vector<models::Message> history, SessionSettings settings = DefaultSessionSettings()) {
    agent_ = ScriptedAgent(clock_, provider_, TestConfig(std::move(settings)));
    return agent_->GetOrCreateSessionWithContext("k", "", nullptr, history);
  }

  base::ManualClock clock_{base::SysTime{}};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Agent> agent_;
};

// Of 14 messages the newest 10 are kept and the first 4 go to the model. The two added during the
// call must end up behind the kept ten; rebuilding the history only from the list taken at the
// start would lose them.
TEST_F(CompactionTest, KeepsMessagesAppendedWhileTheSummaryIsWritten) {
  auto session = NewSession(Chat(14));
  provider_->Answer("  用户在讨论测试。 ");
  // Runs inside the summary request, after the older part was chosen and before the answer enters
  // the history.
  provider_->OnCall([&](const models::Request&) {
    session->AppendMessage(User("late question"));
    session->AppendMessage(Assistant("late answer"));
  });
  session->Compact(Context::Background());

  const auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SystemPrompt, kCompactInstruction);
  EXPECT_EQ(requests[0].Model, "model") << "the session's model, as the back-end sees it";
  EXPECT_TRUE(requests[0].Tools.empty());
  EXPECT_EQ(Shape(requests[0].Messages), (V{"user:u0", "assistant:a1", "user:u2", "assistant:a3"}));

  const auto after = session->Messages();
  ASSERT_EQ(after.size(), 1u + 10 + 2);
  EXPECT_EQ(after[0].Role, "system");
  EXPECT_EQ(after[0].Content, "[会话摘要] 用户在讨论测试。");
  EXPECT_EQ(ShapeOf(after, 1), (V{"user:u4", "assistant:a5", "user:u6", "assistant:a7", "user:u8", "assistant:a9",
                                  "user:u10", "assistant:a11", "user:u12", "assistant:a13", "user:late question",
                                  "assistant:late answer"}));
}

// Two older messages are the least that gets a summary: 11 leaves 11 - 10 = 1 and no request is
// made, 12 leaves 2.
TEST_F(CompactionTest, NeedsPreserveRecentPlusTwoMessages) {
  auto eleven = NewSession(Chat(11));
  eleven->Compact(Context::Background());
  EXPECT_TRUE(provider_->Requests().empty());
  EXPECT_EQ(eleven->MessageCount(), 11u);

  auto twelve = NewSession(Chat(12));
  provider_->Answer("summary");
  twelve->Compact(Context::Background());
  ASSERT_EQ(provider_->Requests().size(), 1u);
  EXPECT_EQ(Shape(provider_->Requests()[0].Messages), (V{"user:u0", "assistant:a1"}));
  EXPECT_EQ(twelve->MessageCount(), 11u);
  // The count is 11 in both halves (here 1 summary + 10 kept), so the text at index 1 is what
  // proves that the summary replaced u0 and a1.
  EXPECT_EQ(twelve->Messages()[1].Content, "u2");
}

// The reset removes the history the running compaction started from. Its answer is thrown away, so
// neither the summary nor one of the kept ten may reappear before the new message.
TEST_F(CompactionTest, AResetDuringTheSummaryKeepsTheResetHistory) {
  auto session = NewSession(Chat(14));
  provider_->Answer("summary");
  provider_->OnCall([&](const models::Request&) {
    session->Reset();
    session->AppendMessage(User("fresh start"));
  });
  session->Compact(Context::Background());
  EXPECT_EQ(Shape(session->Messages()), (V{"user:fresh start"}));
}

// An upstream error and a whitespace-only answer both end in the locally built summary, so the
// older messages are replaced either way.
TEST_F(CompactionTest, FailedOrBlankSummaryFallsBackToTheLocalOne) {
  // Shared by both halves, so the final count of 1 still includes the warning of the first.
  LogRecorder logs;
  auto failing = NewSession(Chat(13));
  provider_->Fail("upstream exploded");
  failing->Compact(Context::Background());
  const auto warnings = logs.Records("compact summary failed, using local fallback");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0]["error"].get<std::string>().find("upstream exploded"), std::string::npos);
  // The logged figure is the part to be summarised, 13 - 10 = 3, not the length of the history.
  EXPECT_EQ(warnings[0]["messages"], 3);
  EXPECT_EQ(failing->Messages()[0].Content,
            "[会话摘要] 历史上下文过长，已压缩为本地摘要。关键信息：\n- user: u0\n- assistant: a1\n- user: u2");

  auto blank = NewSession(Chat(12));
  provider_->Answer(" \n ");
  blank->Compact(Context::Background());
  EXPECT_EQ(blank->Messages()[0].Content,
            "[会话摘要] 历史上下文过长，已压缩为本地摘要。关键信息：\n- user: u0\n- assistant: a1");
  EXPECT_EQ(logs.Records("compact summary failed, using local fallback").size(), 1u) << "a blank answer is no error";
}

// The split into 2 older and 10 recent messages falls between a call and its two results. Results
// without their call cannot stay, which leaves 1 summary + 8 chat messages.
TEST_F(CompactionTest, RecentPartIsSanitisedAndTrimmedToTheTarget) {
  // The recent ten start with the results of a call that fell into the older part.
  std::vector<models::Message> history = {User("q"), Calls({"a", "b"}), ToolResult("a"), ToolResult("b")};
  for (const auto& m : Chat(8)) history.push_back(m);
  auto session = NewSession(history);  // 12 messages; the recent part begins at ToolResult("a")
  provider_->Answer("s");
  session->Compact(Context::Background());
  EXPECT_EQ(Shape(session->Messages()),
            (V{"system:[会话摘要] s", "user:u0", "assistant:a1", "user:u2", "assistant:a3", "user:u4", "assistant:a5",
               "user:u6", "assistant:a7"}))
      << "fewer than ten recent messages once the orphan results are gone";

  SessionSettings small = DefaultSessionSettings();
  // A message such as a13 counts 1 for its three bytes plus 4 of overhead, so four of them fill
  // the 20.
  small.CompactTarget = 20;  // the profile of this model takes the setting
  auto trimmed = NewSession(Chat(14), small);
  // 300 bytes are 100 tokens, five times the target, so the summary cannot survive the trimming.
  provider_->Answer(std::string(300, 's'));
  trimmed->Compact(Context::Background());
  const auto after = trimmed->Messages();
  EXPECT_NE(after.front().Role, "system") << "the summary is the oldest group and goes first";
  EXPECT_EQ(after.back().Content, "a13") << "the newest message always stays";
  int64_t total = 0;
  for (const auto& m : after) total += estimateMessageTokens(m);
  EXPECT_LE(total, 20);
}

// A round is an assistant message with calls plus its results. With three rounds the split falls
// before the call of b: the question and round a (3 messages) are summarised, the last two rounds
// (4 messages) stay word for word.
TEST_F(CompactionTest, IntraLoopCompactionSummarisesAllButTheLastTwoRounds) {
  LogRecorder logs;
  auto session = NewSession({User("research X"), Calls({"a"}), ToolResult("a", "found A"), Calls({"b"}),
                             ToolResult("b", "found B"), Calls({"c"}), ToolResult("c", "found C")});
  provider_->Answer("已查到A。");
  session->intraLoopCompact(Context::Background());
  ASSERT_EQ(provider_->Requests().size(), 1u);
  EXPECT_EQ(provider_->Requests()[0].SystemPrompt, kIntraLoopCompactInstruction);
  EXPECT_EQ(Shape(provider_->Requests()[0].Messages), (V{"user:research X", "assistant(a)", "tool[a]:found A"}));
  EXPECT_EQ(Shape(session->Messages()), (V{"system:[循环中间摘要] 已查到A。", "assistant(b)", "tool[b]:found B",
                                           "assistant(c)", "tool[c]:found C"}));
  const auto done = logs.Records("intra-loop compact completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["olderMsgs"], 3);
  EXPECT_EQ(done[0]["recentMsgs"], 4);

  // A lone round is not held back: all three messages go into the summary, which is then the whole
  // history.
  auto single = NewSession({User("q"), Calls({"a"}), ToolResult("a")});
  provider_->Answer("one round");
  single->intraLoopCompact(Context::Background());
  EXPECT_EQ(Shape(single->Messages()), (V{"system:[循环中间摘要] one round"}));

  auto early = NewSession({User("q"), Calls({"a"}), ToolResult("a"), Calls({"b"}), ToolResult("b")});
  // Requests of the two sessions above are still recorded, so the comparison is with the count
  // before the call and not with zero.
  const size_t calls_before = provider_->Requests().size();
  early->intraLoopCompact(Context::Background());  // the split would be 1: too little to summarise
  EXPECT_EQ(provider_->Requests().size(), calls_before);
  EXPECT_EQ(early->MessageCount(), 5u);
}

// The trigger is measured against the history's estimate. Twenty messages with 4 tokens of
// overhead each come to at least 80, above 50 and far below 1,000,000.
TEST_F(CompactionTest, AutomaticCompactionWaitsForTheTrigger) {
  SessionSettings s = DefaultSessionSettings();
  s.CompactTrigger = 1000000;
  auto quiet = NewSession(Chat(20), s);
  quiet->autoCompactIfNeeded(Context::Background());
  EXPECT_TRUE(provider_->Requests().empty());

  s.CompactTrigger = 50;
  // The lower trigger needs a new session, because settings are handed over when the agent is
  // built.
  auto busy = NewSession(Chat(20), s);
  provider_->Answer("summary");
  busy->autoCompactIfNeeded(Context::Background());
  EXPECT_EQ(provider_->Requests().size(), 1u);
  EXPECT_EQ(busy->Messages()[0].Content, "[会话摘要] summary");
}

TEST(LocalSummary, NewestTwentyFourLinesOldestFirst) {
  std::vector<models::Message> messages;
  for (int i = 0; i < 30; ++i) messages.push_back(User("line " + std::to_string(i) + "\nmore"));
  messages.push_back(Assistant("   "));                      // blank: skipped
  messages.push_back(Msg("developer", "unknown role"));      // skipped
  const std::string summary = fallbackCompactSummary(messages);
  EXPECT_TRUE(summary.starts_with("历史上下文过长，已压缩为本地摘要。关键信息：\n- user: line 6 more\n- user: line 7 more"));
  EXPECT_TRUE(summary.ends_with("\n- user: line 29 more"));
  // Each entry is preceded by one line break, so 24 breaks mean 24 entries and also that the break
  // inside each message became a space.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 24);

  // An entry's text is cut to its first 240 characters: all 100 of a and 140 of the 300 b.
  const std::string long_line = fallbackCompactSummary({ToolResult("x", std::string(100, 'a') + std::string(300, 'b'))});
  EXPECT_EQ(long_line, "历史上下文过长，已压缩为本地摘要。关键信息：\n- tool: " + std::string(100, 'a') + std::string(140, 'b'));

  // With nothing to list, be it no messages or only blank ones, a different sentence without the
  // list heading is returned.
  EXPECT_EQ(fallbackCompactSummary({}), "历史上下文过长，已压缩为本地摘要；保留最近对话继续执行。");
  EXPECT_EQ(fallbackCompactSummary({Assistant(" ")}), "历史上下文过长，已压缩为本地摘要；保留最近对话继续执行。");
}

// The budget follows the profile within fixed bounds: 96,000 passes unchanged, the second profile
// reaches the upper bound, and a window of 5,000 still yields 12,000, more than the window itself.
TEST(SummaryBudget, ClampedBetweenTwelveAndOneHundredTwentyThousand) {
  EXPECT_EQ(compactSummaryMessageBudget(kCompactInstruction, builtinModelContextProfile("mistral", {})), 96000);
  EXPECT_EQ(compactSummaryMessageBudget(kCompactInstruction, builtinModelContextProfile("deepseek-chat", {})), 120000);
  SessionSettings tiny;
  tiny.ModelProfiles["*"].ContextWindow = 5000;
  EXPECT_EQ(compactSummaryMessageBudget(kCompactInstruction, resolveModelContextProfile("x", tiny)), 12000);
  // A smaller cap in the profile is respected, as the 1,500 below shows; the other two profiles
  // get 2,000.
  EXPECT_EQ(overflowToolResultCap(builtinModelContextProfile("claude", {})), 2000);
  ModelContextProfile small;
  small.MaxToolResultChars = 1500;
  EXPECT_EQ(overflowToolResultCap(small), 1500);
  EXPECT_EQ(overflowToolResultCap(ModelContextProfile{}), 2000);
}

// Overflows and rate limits share their words. "input tokens exceeded the limit" is an overflow,
// but with a unit of time, a quota or a throttling code the same words are a rate limit, which a
// shorter history would not cure.
TEST(OverflowError, RecognisesTheProvidersWordings) {
  // Near misses pin the matching to whole words: dailyish is not daily, and neither tempered nor
  // "per se" names a rate.
  const std::pair<const char*, bool> cases[] = {
      {"This model's maximum context length is 128000 tokens", true},
      {"input tokens exceeded the limit", true},
      {"Input Tokens Exceeded", true},
      {"error code: context_length_exceeded", true},
      {"max_prompt_tokens reached", true},
      {"Please reduce the length of the messages", true},
      {"prompt tokens exceed model limit", true},
      {"rate limit exceeded", false},
      {"quota exceeded", false},
      {"connection reset", false},
      // Rate limits by status or type, worded with tokens.
      {R"(API error (status 429): {"type":"error","error":{"type":"rate_limit_error","message":"Number of )"
       R"(request tokens has exceeded your per-minute rate limit"}})", false},
      {"stream error: This request would exceed the rate limit of 40,000 input tokens per minute (rate_limit_error)",
       false},
      {"API returned unexpected status code: 429 (rate_limit_exceeded): Requested 41000 tokens exceeds the limit",
       false},
      // Rate limits in the peers' own codes and words, worded with tokens too.
      {"stream error: Rate limit of 200000 per 60s exceeded for UserByModelByMinuteTokens. Please wait 42 seconds "
       "before retrying. (RateLimitReached)",
       false},
      {"stream error: Quota exceeded for quota metric input_tokens_per_minute (RESOURCE_EXHAUSTED)", false},
      {"stream error: Resource has been exhausted: input tokens exceeded", false},
      {"stream error: input tokens exceeded the per-minute allowance (ThrottlingException)", false},
      {"API returned unexpected status code: 400: Too Many Requests: tokens exceed the budget", false},
      {"stream error: tokens exceed the limit (throttling_error)", false},
      // A limit per unit of time or a quota, whatever else the words say and with no code
      // or a code that says nothing.
      {"stream error: Tokens per minute limit exceeded - too many tokens processed.", false},
      {"stream error: Tokens per minute limit exceeded - too many tokens processed. (too_many_tokens_error)", false},
      {"stream error: Tokens per minute limit exceeded - too many tokens processed. (api_error)", false},
      {"stream error: Tokens per minute limit exceeded - too many tokens processed. (too_many_tokens_error) "
       "(token_quota_exceeded)",
       false},
      {"stream error: input tokens per-day limit exceeded", false},
      {"stream error: request tokens exceed your limit of 100 per hour", false},
      {"stream error: request tokens exceed the relay's 6000 tokens/min", false},
      {"stream error: input tokens exceeded: Limit 6000, Used 5900 (TPM)", false},
      {"stream error: input tokens exceeded your RPM", false},
      {"stream error: request tokens exceed the relay's limit of 500 tokens per second", false},
      // A limit per hour or per day in words, with no code or one that says nothing.
      {"stream error: You have exceeded your daily token limit (2,000,000 tokens). Please try again tomorrow.", false},
      {"stream error: You have exceeded your daily token limit (2,000,000 tokens). (api_error)", false},
      {"stream error: Hourly usage exceeded: too many tokens processed in the last hour.", false},
      {R"(API returned unexpected status code: 400: {"error":{"message":"You have exceeded your daily token limit )"
       R"((2,000,000 tokens). Please try again tomorrow"}})",
       false},
      {"stream error: input tokens exceeded the account's allowance over the past 24 hours", false},
      {"stream error: input tokens exceeded 1,000,000 tokens per 24 hours", false},
      {"stream error: weekly tokens exceeded", false},
      // A true overflow, and "per" that names no unit of time.
      {"stream error: This model's maximum context length is 4096 tokens. However, you requested 5000 tokens (4900 in "
       "the messages, 100 in the completion). Please reduce the length of the messages or completion. "
       "(BadRequestError) (status code: 400)",
       true},
      {"input tokens exceeded: 9000 tokens per request, at most 8192", true},
      {"prompt tokens exceed the limit, tempered by nothing per se", true},
      {"prompt tokens exceed the limit: the last message alone holds 9000 tokens", true},
      {"input tokens exceeded; the dailyish summary is too long", true},
      // The same words with another status are still an overflow.
      {R"(API error (status 400): {"type":"error","error":{"type":"invalid_request_error","message":"prompt is )"
       R"(too long: input tokens exceeded 200000"}})", true},
  };
  for (auto [text, want] : cases) EXPECT_EQ(isContextOverflowError(Error(text)), want) << text;
  EXPECT_FALSE(isContextOverflowError(nullptr));
}

}  // namespace
}  // namespace kelvanto::agent
