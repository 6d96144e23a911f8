// A refusal a relay sends inside a stream before any text, or as a 400 reply, against the
// loopback OpenAI-compatible and Anthropic servers: a limit per minute, hour or day is worded
// with "tokens" and "exceed" like a conversation too long, and only its code or its unit of
// time tells them apart. A rate limit must leave the conversation whole; a true overflow is
// still compacted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/compaction.h"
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
using testing::LogRecorder;

constexpr const char* kOverflowLog = "LLM stream context overflow, compacting session and retrying once";
constexpr const char* kRefused = "再问";
// Earlier turns: more than a compaction keeps of the newest messages.
constexpr int kEarlier = 8;

// The error objects as relays send them.
const base::Json kTokensPerMinute = {
    {"message", "This request would exceed the rate limit for your organization of 40,000 input tokens per minute."},
    {"type", "tokens"},
    {"code", "rate_limit_exceeded"}};
const base::Json kStatusCode429 = {{"message", "Number of request tokens has exceeded your per-minute rate limit"},
                                   {"code", 429}};
const base::Json kStatusText429 = {{"message", "Number of request tokens has exceeded your per-minute rate limit"},
                                   {"type", "tokens"},
                                   {"status", "429"}};
// Rate limits in the peers' own vocabularies, none of them with 429 or a rate_limit_* code.
const base::Json kAzureRateLimitReached = {
    {"code", "RateLimitReached"},
    {"message",
     "Rate limit of 200000 per 60s exceeded for UserByModelByMinuteTokens. Please wait 42 seconds before retrying."}};
const base::Json kGoogleResourceExhausted = {
    {"status", "RESOURCE_EXHAUSTED"},
    {"message", "Quota exceeded for quota metric 'Generate Content input_tokens_per_minute' and limit "
                "'input tokens per minute per base model' of service."}};
const base::Json kAnthropicTypeRateLimitReached = {
    {"type", "RateLimitReached"},
    {"message", "Requests have exceeded the token rate limit of your current pricing tier: 80000 input tokens."}};
const base::Json kBedrockThrottling = {{"type", "ThrottlingException"},
                                       {"message", "Too many tokens, please wait before trying again: the input "
                                                   "tokens exceeded the account's per-minute allowance."}};
const base::Json kLiteLLMRateLimitError = {
    {"message", "litellm.RateLimitError: Bedrock tokens per minute exceeded for this deployment"},
    {"type", nullptr},
    {"code", "rate_limit"}};
const base::Json kTooManyRequests = {{"message", "Too Many Requests: request tokens exceed the relay's budget"},
                                     {"type", "server_error"}};
// A limit per unit of time worded with "tokens" and "exceed" and nothing else: a relay passing
// the message on without a code, or an Anthropic-format one under a type that says nothing.
const base::Json kTokensPerMinuteNoCode = {
    {"message", "Tokens per minute limit exceeded - too many tokens processed."}};
const base::Json kTokensPerMinuteTooManyTokens = {
    {"type", "too_many_tokens_error"}, {"message", "Tokens per minute limit exceeded - too many tokens processed."}};
const base::Json kTokensPerMinuteApiError = {
    {"type", "api_error"}, {"message", "Tokens per minute limit exceeded - too many tokens processed."}};
const base::Json kTokensPerMinuteQuotaCode = {
    {"message", "Tokens per minute limit exceeded - too many tokens processed."},
    {"type", "too_many_tokens_error"},
    {"param", "quota"},
    {"code", "token_quota_exceeded"}};
const base::Json kRequestsPerDayTPD = {
    {"message", "Limit 500000, Requested 1200: the request tokens exceed your TPD."}};
// Limits per day and per hour worded with "tokens" and "exceed" and no unit after "per".
const base::Json kDailyNoCode = {
    {"message", "You have exceeded your daily token limit (2,000,000 tokens). Please try again tomorrow or upgrade."}};
const base::Json kDailyApiError = {
    {"type", "api_error"},
    {"message", "You have exceeded your daily token limit (2,000,000 tokens). Please try again tomorrow or upgrade."}};
const base::Json kHourlyNoCode = {
    {"message", "Hourly usage exceeded: too many tokens processed in the last hour. Please slow down."}};
const base::Json kHourlyApiError = {
    {"type", "api_error"},
    {"message", "Hourly usage exceeded: too many tokens processed in the last hour. Please slow down."}};
const base::Json kDailyInvalidRequest = {
    {"type", "invalid_request_error"},
    {"message", "You have exceeded your daily token limit (2,000,000 tokens). Please try again tomorrow."}};
const base::Json kTokensPerSecond = {{"message", "Request tokens exceed the limit of 500 tokens per second."}};
// A true overflow as an OpenAI-compatible server words it, without any code.
const base::Json kVLLMContextTooLong = {
    {"message", "This model's maximum context length is 4096 tokens. However, you requested 5000 tokens (4900 in "
                "the messages, 100 in the completion). Please reduce the length of the messages or completion."},
    {"type", "BadRequestError"},
    {"code", 400}};
const base::Json kContextTooLong = {
    {"message", "This model's maximum context length is 8192 tokens. However, your messages resulted in 9100 tokens."},
    {"type", "invalid_request_error"},
    {"code", "context_length_exceeded"}};

// An OpenAI-compatible relay's stream: a keep-alive comment, then the error before any text,
// in a chunk of its own or inside a chunk that also ends the choice.
std::string OpenAIRefusal(const base::Json& error, bool in_choice_chunk) {
  base::Json chunk = {{"error", error}};
  if (in_choice_chunk) {
    chunk = {{"id", "gen-1"},
             {"object", "chat.completion.chunk"},
             {"choices", base::Json::array({{{"index", 0}, {"delta", {{"content", ""}}}, {"finish_reason", "error"}}})},
             {"error", error}};
  }
  return ": OPENROUTER PROCESSING\n\n: OPENROUTER PROCESSING\n\ndata: " + base::DumpJson(chunk) +
         "\n\ndata: [DONE]\n\n";
}

// The same refusal as an Anthropic-format relay sends it: an "error" event after the comment.
std::string AnthropicRefusal(const base::Json& error) {
  return ": OPENROUTER PROCESSING\n\nevent: error\ndata: " +
         base::DumpJson(base::Json{{"type", "error"}, {"error", error}}) + "\n\n";
}

// The last user message of an OpenAI request body.
std::string LastUserText(const nlohmann::ordered_json& body) {
  std::string last;
  for (const auto& m : body.value("messages", nlohmann::ordered_json::array())) {
    if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"].get<std::string>();
  }
  return last;
}

// The request asks the refused question: its last user message holds it (either back-end's
// body). A summary request written for a compaction does not.
bool AsksRefused(const nlohmann::ordered_json& body) {
  std::string last;
  for (const auto& m : body.value("messages", nlohmann::ordered_json::array())) {
    if (m.value("role", "") == "user") last = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  return last.find(kRefused) != std::string::npos;
}

// How many of the earlier questions ("问0", "问1", ...) a request carries as messages of their
// own; a summary of the conversation that quotes them carries none.
int Carried(const nlohmann::ordered_json& body) {
  int carried = 0;
  for (const auto& m : body.value("messages", nlohmann::ordered_json::array())) {
    const std::string text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    if (text.find(kCompactSummaryPrefix) != std::string::npos) continue;
    for (int i = 0; i < kEarlier; ++i) carried += text.find("问" + std::to_string(i)) != std::string::npos;
  }
  return carried;
}

struct Conversation {
  std::shared_ptr<Agent> agent;
  base::ManualClock clock{testing::LocalTime(2026, 3, 15, 10, 0, 0, testing::kZoneHours)};

  explicit Conversation(models::ProviderPtr provider) {
    auto manager = models::NewModelManager("prov/m", {});
    manager->RegisterProviderAs("prov", std::move(provider));
    manager->SetSleepForTesting([](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); });
    agent = New(testing::TestConfig(), testing::RegistryWith({}), manager);
    agent->SetTimeSource(clock, FixedTimeZone("CST", testing::kZoneHours * 3600));
  }

  Status Turn(std::string text) {
    ChatMessage msg;
    msg.Body = std::move(text);
    msg.SessionKey = "bot-b-s1";
    msg.Model = "prov/m";
    return agent->ProcessMessageStream(Context::Background(), msg, [](const models::TurnEvent&) {});
  }
};

struct Case {
  std::string name;
  bool openai;
  base::Json error;
  bool in_choice_chunk = false;
  bool overflow = false;  // a true overflow: the conversation is compacted
  int status = 200;       // else the refusal is this status's reply with the error as its body
};

TEST(StreamRefusalTest, ARateLimitInsideAStreamLeavesTheConversationWholeAnOverflowCompacts) {
  kelvanto::testing::StderrCapture quiet;  // the providers' request traces
  const std::vector<Case> cases = {
      {"openai: tokens per minute, by its code", true, kTokensPerMinute},
      {"openai: tokens per minute, in the choice's chunk", true, kTokensPerMinute, true},
      {"openai: 429 as the error's code", true, kStatusCode429},
      {"openai: 429 as the error's status", true, kStatusText429, true},
      {"openai: a conversation too long", true, kContextTooLong, false, true},
      {"anthropic: tokens per minute, by its code", false, kTokensPerMinute},
      {"anthropic: 429 as the error's code", false, kStatusCode429},
      {"anthropic: 429 as the error's status", false, kStatusText429},
      {"anthropic: a conversation too long", false, kContextTooLong, false, true},
      {"openai: Azure's RateLimitReached code", true, kAzureRateLimitReached},
      {"openai: Google's RESOURCE_EXHAUSTED status", true, kGoogleResourceExhausted, true},
      {"openai: Bedrock's ThrottlingException", true, kBedrockThrottling},
      {"openai: LiteLLM's RateLimitError", true, kLiteLLMRateLimitError},
      {"openai: too many requests in words", true, kTooManyRequests},
      {"openai: vLLM's conversation too long", true, kVLLMContextTooLong, false, true},
      {"anthropic: RateLimitReached as the event's type", false, kAnthropicTypeRateLimitReached},
      {"anthropic: Google's RESOURCE_EXHAUSTED status", false, kGoogleResourceExhausted},
      {"anthropic: Azure's RateLimitReached code", false, kAzureRateLimitReached},
      {"anthropic: vLLM's conversation too long", false, kVLLMContextTooLong, false, true},
      {"openai: tokens per minute, no code", true, kTokensPerMinuteNoCode},
      {"openai: tokens per minute, no code, in the choice's chunk", true, kTokensPerMinuteNoCode, true},
      {"openai: tokens per minute, token_quota_exceeded", true, kTokensPerMinuteQuotaCode},
      {"openai: a daily limit as TPD", true, kRequestsPerDayTPD},
      {"anthropic: tokens per minute, too_many_tokens_error", false, kTokensPerMinuteTooManyTokens},
      {"anthropic: tokens per minute, api_error", false, kTokensPerMinuteApiError},
      {"anthropic: tokens per minute, no type", false, kTokensPerMinuteNoCode},
      {"openai: a daily limit relayed without a code", true, kDailyNoCode},
      {"openai: a daily limit relayed without a code, in the choice's chunk", true, kDailyNoCode, true},
      {"anthropic: a daily limit as api_error", false, kDailyApiError},
      {"anthropic: a daily limit without a type", false, kDailyNoCode},
      {"openai: an hourly limit relayed without a code", true, kHourlyNoCode},
      {"anthropic: an hourly limit as api_error", false, kHourlyApiError},
      {"openai: a daily limit in a 400 body", true, kDailyInvalidRequest, false, false, 400},
      {"anthropic: a daily limit in a 400 body", false, kDailyInvalidRequest, false, false, 400},
      {"openai: tokens per second", true, kTokensPerSecond},
      {"anthropic: tokens per second", false, kTokensPerSecond},
      {"openai: a conversation too long in a 400 body", true, kContextTooLong, false, true, 400},
      {"anthropic: a conversation too long in a 400 body", false, kVLLMContextTooLong, false, true, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder logs;
    FakeOpenAIServer openai("sk-test");
    FakeAnthropicServer anthropic("sk-test");
    // The OpenAI-compatible relay refuses every request of the refused question and answers
    // every other one.
    openai.SetResponder([&c](const nlohmann::ordered_json& body) {
      if (LastUserText(body).find(kRefused) != std::string::npos) {
        if (c.status != 200) {
          return OpenAIReply::Status(c.status, base::DumpJson(base::Json{{"error", c.error}}),
                                     {{"Content-Type", "application/json"}});
        }
        return OpenAIReply::Status(200, OpenAIRefusal(c.error, c.in_choice_chunk),
                                   {{"Content-Type", "text/event-stream"}});
      }
      return OpenAIReply().Content("答");
    });
    Conversation conv(c.openai ? models::ProviderPtr(models::NewOpenAIProvider("sk-test", openai.BaseURL(), "m"))
                               : models::ProviderPtr(models::NewAnthropicProvider("sk-test", anthropic.BaseURL(), "m")));
    for (int i = 0; i < kEarlier; ++i) {
      anthropic.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"答" + std::to_string(i)})}));
      ASSERT_TRUE(conv.Turn("问" + std::to_string(i)));
    }
    // The Anthropic-format relay's refusal answers every request until the next push.
    AnthropicFakeReply refusal;
    refusal.status = c.status;
    refusal.body = c.status != 200 ? base::DumpJson(base::Json{{"type", "error"}, {"error", c.error}})
                                   : AnthropicRefusal(c.error);
    anthropic.Push(refusal);
    const size_t before = c.openai ? openai.ChatBodies().size() : anthropic.bodies().size();
    Status refused = conv.Turn(kRefused);
    ASSERT_FALSE(refused) << "a refusal is no answer";
    const auto bodies = c.openai ? openai.ChatBodies() : anthropic.bodies();
    size_t tried = 0;
    for (size_t i = before; i < bodies.size(); ++i) tried += AsksRefused(bodies[i]);

    anthropic.Push(AnthropicFakeReply::Blocks({AnthropicFakeBlock::Text({"好了"})}));
    ASSERT_TRUE(conv.Turn("还在吗"));
    const int carried = Carried(c.openai ? openai.ChatBodies().back() : anthropic.bodies().back());
    if (c.overflow) {
      EXPECT_EQ(logs.Records(kOverflowLog).size(), 1u) << refused.error().text();
      EXPECT_LT(carried, kEarlier) << "the conversation too long was compacted";
      EXPECT_EQ(tried, 2u) << "asked once, and once more after the compaction";
    } else {
      EXPECT_TRUE(logs.Records(kOverflowLog).empty()) << refused.error().text();
      EXPECT_EQ(carried, kEarlier) << "every earlier question is still sent: " << refused.error().text();
      EXPECT_EQ(tried, 3u) << "one round of the provider's attempts, no second round after a compaction";
    }
  }
}

}  // namespace
}  // namespace kelvanto::agent
