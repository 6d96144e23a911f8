/*
 * Tests how a request travels through the model manager: which candidates are tried and in what
 * order, when a failure is retried, downgraded or passed to the next candidate, and what the
 * response, the caller's request and the log show afterwards. Scripted back-ends play a queue of
 * steps and keep what they were sent, so a test can count the tries and compare them. The fixture
 * replaces the manager's clock and sleep, which makes back-off exact and instant, and it reads log
 * lines back as JSON. Pure steps such as splitting references, classifying errors and computing
 * delays are tested on their own, without the fixture.
 */
#include "models/manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::models {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Plain builders: designated initialisers that leave members out trip -Wextra here.
constexpr std::optional<bool> kUnset = std::nullopt;
// An unset flag differs from false: false is a decision, while unset leaves the flag to the next
// rule that matches the model.
CapabilityConfig Caps(std::optional<bool> image, std::optional<bool> tool, std::optional<bool> stream) {
  CapabilityConfig c;
  c.Image = image;
  c.Tool = tool;
  c.Stream = stream;
  return c;
}
// Keys and the default model are stored just as given, so tests can pass odd letter case and leave
// the matching to the manager.
ProviderCapabilityRules Rules(std::string default_model, std::map<std::string, CapabilityConfig> models) {
  ProviderCapabilityRules r;
  r.DefaultModel = std::move(default_model);
  r.Models = std::move(models);
  return r;
}
StreamDelta ContentDelta(std::string text) {
  StreamDelta d;
  d.Content = std::move(text);
  return d;
}
StreamDelta ReasoningDelta(std::string text) {
  StreamDelta d;
  d.ReasoningContent = std::move(text);
  return d;
}
// Sets only the flag, with no call attached. That alone counts as visible output when a stream
// breaks off.
StreamDelta StartedDelta() {
  StreamDelta d;
  d.ToolCallStarted = true;
  return d;
}
// Without calls this is the empty end marker, which does not stop a retry after a failure. With
// calls it counts as output the caller has already seen.
StreamDelta DoneDelta(std::vector<ToolCall> calls = {}) {
  StreamDelta d;
  d.ToolCalls = std::move(calls);
  d.Done = true;
  return d;
}
ToolCall Call(std::string id, std::string name) {
  ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  return c;
}
// Image data comes last and is optional, so a text part needs only two arguments and an image part
// passes an empty text.
MessagePart Part(std::string type, std::string text, std::string base64 = "", std::string media_type = "") {
  MessagePart p;
  p.Type = std::move(type);
  p.Text = std::move(text);
  p.Base64 = std::move(base64);
  p.MediaType = std::move(media_type);
  return p;
}
Message UserMessage(std::string content) {
  Message m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

// ---- scripted back-end ----

struct Step {
  std::vector<StreamDelta> deltas;  // handed to the callback before the result (CallStream only)
  Result<Response> result;
};

// Builds a successful step with no deltas. The total is the sum of both counts, so Answer("hi", 3,
// 4) reports 7 tokens used.
Step Answer(std::string content, int64_t in = 0, int64_t out = 0) {
  Response r;
  r.Content = std::move(content);
  r.InputTokens = in;
  r.OutputTokens = out;
  r.TokensUsed = in + out;
  // No candidate has this name, so a test that finds "p/m" or "local" in the response knows that
  // the manager replaced it.
  r.Model = "bare-model-from-backend";
  // Unlike the model name, this value is expected to reach the caller unchanged.
  r.Provider = "http://backend.invalid";
  return {{}, r};
}
// The text matters: the manager sorts failures by their wording, so "status 429" leads to a retry
// and "status 401" does not.
Step Fail(std::string text) { return {{}, std::unexpected(Error(std::move(text)))}; }

// Both entry points work in the same order: record the request, run the hook, then take the next
// step. A call that is cancelled from the hook therefore still shows up in the counts.
class FakeProvider : public Provider {
 public:
  FakeProvider(std::string name, std::vector<Step> steps) : name_(std::move(name)), steps_(steps.begin(), steps.end()) {}

  Result<Response> Call(const Context&, const Request& req) override {
    // Keeps a copy, so each recorded request shows what that try was sent, even if a later try
    // goes out without images or tools.
    requests.push_back(req);
    streamed.push_back(false);
    if (during_call) during_call();
    return Next().result;
  }
  Result<Response> CallStream(const Context&, const Request& req, const StreamCallback& cb) override {
    requests.push_back(req);
    streamed.push_back(true);
    if (during_call) during_call();
    Step step = Next();
    // The deltas go out even when the result is an error, which is how a stream that breaks off
    // halfway is scripted.
    for (const StreamDelta& d : step.deltas) {
      // With no callback the deltas are dropped and the result is returned as usual.
      if (cb) cb(d);
    }
    return step.result;
  }
  std::string Name() const override { return name_; }

  std::vector<Request> requests;
  // Runs parallel to requests: the entry at index i is true if request i came in through
  // CallStream.
  std::vector<bool> streamed;
  std::function<void()> during_call;  // runs inside every call, before it answers

 private:
  Step Next() {
    // A call beyond the script gets an error, since reading the front of an empty deque is
    // undefined behaviour. An unplanned retry then shows up as a failed call or a wrong request
    // count.
    if (steps_.empty()) return Fail("fake: no scripted step left");
    // The step is moved out first because pop_front destroys the element that front refers to.
    Step s = std::move(steps_.front());
    steps_.pop_front();
    return s;
  }
  std::string name_;
  std::deque<Step> steps_;
};

// ---- log capture ----

class RecordingSink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    // Stores a string of its own, because the view says nothing about how long the text behind it
    // lives.
    lines.emplace_back(line);
    return Ok();
  }
  std::vector<std::string> lines;
};

// Gives each test its own log sink, clock and list of waits. Managers built here hold a pointer to
// the fixture's clock and a sleep function that captures the fixture, so they must not outlive it;
// the tests keep them as locals.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // The logger is reached through free functions and not through an object of the fixture, so it
    // is reset both here and in the destructor to keep one test's setup away from the next. The
    // sink already exists at this point, because member initialisers run before the constructor
    // body.
    log::Reset();
    log::Install(sink_);
  }
  ~ManagerTest() override {
    log::Reset();
    stderr_.Stop();
  }

  // The records with this message, as parsed JSON.
  std::vector<Json> Records(std::string_view message) const {
    std::vector<Json> out;
    // The sink is not emptied during a test, so the result covers every manager built so far. A
    // test that loops over five failing cases finds five failure records, in the order of the
    // cases.
    for (const std::string& line : sink_->lines) {
      // A line that does not parse as JSON is passed over, so a missing record shows up only
      // through the count the test checks.
      Result<Json> j = base::ParseJson(line);
      if (j && (*j)["message"] == message) out.push_back(*j);
    }
    return out;
  }

  // A manager whose back-off waits are recorded instead of made, with a fixed jitter of 37 ms.
  ModelManagerPtr Manager(std::string primary, std::vector<std::string> fallbacks = {}) {
    auto m = NewModelManager(std::move(primary), std::move(fallbacks));
    m->SetClockForTesting(&clock_);
    m->SetSleepForTesting([this](const Context& ctx, nanoseconds wait) -> Status {
      // The wait is noted before the hook runs, so it is listed even if the hook cancels the
      // context.
      waits.push_back(wait);
      if (on_sleep) on_sleep();
      // A zero wait takes no time but still checks the context. If on_sleep has cancelled it, the
      // manager gets the same error that a real interrupted wait would give.
      return sleepWithContext(ctx, nanoseconds(0));
    });
    return m;
  }

  static Request UserRequest(std::string text) {
    Request req;
    req.SystemPrompt = "sys";
    req.Messages.push_back(UserMessage(std::move(text)));
    return req;
  }
  // The content stays empty while the parts hold an image and a text, so any content seen later
  // must have been built from the parts, as in "[图片]\nwhat is this?".
  static Request ImageRequest() {
    Request req;
    Message m = UserMessage("");
    m.Parts.push_back(Part("image_base64", "", "aGVsbG8=", "image/png"));
    m.Parts.push_back(Part("text", "what is this?"));
    req.Messages.push_back(m);
    return req;
  }
  // The tests look only at whether the tool is still in the request, so its parameters stay an
  // empty object.
  static Json Tool() {
    return Json{{"type", "function"}, {"function", {{"name", "system_run"}, {"parameters", Json::object()}}}};
  }

  // Grows over the whole test; loops that check it for each case clear it first.
  std::vector<nanoseconds> waits;
  // Runs inside each recorded wait; setting it to a cancel function ends the context in the middle
  // of a back-off.
  std::function<void()> on_sleep;
  // Unix time whose nanosecond count ends in 37: the jitter is 37 ms.
  base::ManualClock clock_{base::SysTime(nanoseconds(1'767'000'000'000'000'037LL))};

 private:
  // Shared between the logger and the fixture, so the lines can still be read here after the sink
  // has been handed over.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  testing::StderrCapture stderr_;
};

// ---- references and candidates ----

TEST(ModelRefTest, SplitsAtFirstSlashAndTreatsOthersAsProviderAlone) {
  // Only the first slash splits, so "router/qwen/qwen3-32b" keeps "qwen/qwen3-32b" as its model. A
  // leading slash would leave the provider empty, so "/x/y" is taken whole as a provider. A
  // trailing slash, as in "p/", gives the provider with no model.
  struct Case {
    std::string ref, provider, model;
  } cases[] = {
      {"openai/gpt-4o", "openai", "gpt-4o"},
      {"router/qwen/qwen3-32b", "router", "qwen/qwen3-32b"},
      {"anthropic", "anthropic", ""},
      {"/x", "/x", ""},
      {"/x/y", "/x/y", ""},
      {"p/", "p", ""},
  };
  for (const Case& c : cases) {
    ModelRef r = parseModelRef(c.ref);
    EXPECT_EQ(r.Provider, c.provider) << c.ref;
    EXPECT_EQ(r.Model, c.model) << c.ref;
  }
}

// The requested model comes first, then the primary, then the fallbacks. Entries are trimmed,
// blank ones are dropped and repeats keep their first place: " a/m " with "  ", "b/m", "a/m",
// "b/m" gives a/m, b/m. Letter case counts, so OpenAI/gpt-4o and openai/gpt-4o both stay.
TEST(CandidateModelsTest, OrderTrimAndExactDedup) {
  struct Case {
    std::string request, primary;
    std::vector<std::string> fallbacks, want;
  } cases[] = {
      {"openai/gpt-4o", "openai/gpt-4o", {"anthropic/claude"}, {"openai/gpt-4o", "anthropic/claude"}},
      {"OpenAI/gpt-4o", "openai/gpt-4o", {}, {"OpenAI/gpt-4o", "openai/gpt-4o"}},
      {"", " a/m ", {"  ", "b/m", "a/m", "b/m"}, {"a/m", "b/m"}},
      {"x/y", "", {}, {"x/y"}},
      {"", "", {}, {}},
  };
  for (const Case& c : cases) {
    auto m = NewModelManager(c.primary, c.fallbacks);
    EXPECT_EQ(m->candidateModels(c.request), c.want) << c.request << " | " << c.primary;
  }
}

// ---- capabilities ----

TEST(CapabilityTest, RulesResolveExactThenPrefixThenDefaultModel) {
  // Each flag is looked up on its own, so one model can take its flags from different rules. For
  // exact-model, streaming comes from the exact key, tools from "exact*" and images from the rule
  // of the default model.
  auto m = NewModelManager("", {});
  ProviderCapabilityRules router;
  router.DefaultModel = " Base-Model ";
  // The spaces and capitals are deliberate: "Qwen3-32B" must still match this key. It also matches
  // "qwen-vl-max", where the longer "qwen-vl*" has to win.
  router.Models[" QWEN* "] = Caps(false, kUnset, kUnset);
  router.Models["qwen-vl*"] = Caps(true, kUnset, kUnset);
  router.Models["exact-model"] = Caps(kUnset, kUnset, false);  // no image flag: falls through
  router.Models["exact*"] = Caps(kUnset, false, kUnset);
  router.Models["base-model"] = Caps(false, true, kUnset);
  m->SetProviderCapabilities(" Router ", router);
  ProviderCapabilityRules local;
  local.Models["*"] = Caps(kUnset, false, kUnset);
  m->SetProviderCapabilities("local", local);
  // A provider name made only of spaces must not turn into a rule for everyone. If it did, this
  // "*" rule would decide streaming for router/other, which the table expects to be undecided.
  m->SetProviderCapabilities("   ", Rules("", {{"*", Caps(kUnset, kUnset, false)}}));

  struct Case {
    std::string provider, model;
    CapabilityFlag flag;
    bool value, decided;
  } cases[] = {
      {"router", "Qwen3-32B", CapabilityFlag::kImage, false, true},      // prefix, any letter case
      {"ROUTER", "qwen-vl-max", CapabilityFlag::kImage, true, true},     // longest prefix wins
      {"router", "exact-model", CapabilityFlag::kStream, false, true},   // exact key
      {"router", "exact-model", CapabilityFlag::kTool, false, true},     // exact without flag -> prefix
      {"router", "exact-model", CapabilityFlag::kImage, false, true},    // -> prefix none -> default model
      {"router", "other", CapabilityFlag::kStream, false, false},        // nothing sets it
      {"local", "anything", CapabilityFlag::kTool, false, true},         // "*" alone
      {"local", "", CapabilityFlag::kTool, false, true},
      {"unknown", "qwen3", CapabilityFlag::kImage, false, false},        // no rules for the provider
  };
  for (const Case& c : cases) {
    auto [value, decided] = m->resolveCapability(c.provider, c.model, c.flag);
    EXPECT_EQ(decided, c.decided) << c.provider << "/" << c.model;
    // When no rule decides, the value that comes with the answer has no meaning, so it is not
    // compared.
    if (c.decided) {
      EXPECT_EQ(value, c.value) << c.provider << "/" << c.model;
    }
  }
  // Without a deciding rule tools and streaming are supported.
  EXPECT_TRUE(m->providerSupportsStream("router", "other"));
  EXPECT_TRUE(m->providerSupportsTools("unknown", "x"));
  EXPECT_FALSE(m->providerSupportsTools("local", "x"));
}

TEST(CapabilityTest, OpenAIWithoutRulesSupportsImagesOnlyForVisionModels) {
  // With no rules set, openai is judged by model name, ignoring case and outer spaces, and an
  // empty name counts as having no image support. The other providers in the table are taken to
  // support images, even with no model named.
  auto m = NewModelManager("", {});
  struct Case {
    std::string provider, model;
    bool images;
  } cases[] = {
      {"openai", "gpt-3.5-turbo", false}, {" OpenAI ", "GPT-4o-mini", true}, {"openai", "gpt-4.1", true},
      {"openai", "gpt-4.5-preview", true}, {"openai", "o1-mini", true},     {"openai", "llava-Vision", true},
      {"openai", "", false},              {"deepseek", "deepseek-chat", true}, {"anthropic", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(m->providerSupportsImages(c.provider, c.model), c.images) << c.model;
}

TEST(CapabilityTest, JsonFormsOmitUnsetFlags) {
  // The rule for "x" sets no flag and still keeps its key as an empty object, while an explicit
  // false is written out.
  ProviderCapabilityRules r = Rules("m", {{"q*", Caps(false, kUnset, kUnset)}, {"x", {}}});
  Json j;
  to_json(j, r);
  EXPECT_EQ(base::DumpJson(j), R"({"defaultModel":"m","models":{"q*":{"image":false},"x":{}}})");
  ProviderCapabilityRules back;
  ASSERT_TRUE(DecodeJson(j, back, "capabilities"));
  // Equality holds only if flags missing from the JSON come back as unset. Reading them as false
  // would turn "no opinion" into a ban.
  EXPECT_EQ(back, r);
  Json empty;
  to_json(empty, ProviderCapabilityRules{});
  EXPECT_EQ(base::DumpJson(empty), "{}");
}

// ---- pure steps ----

TEST(ClassifyProviderErrorTest, FirstMatchingRowDecides) {
  // The order of the checks matters, since one text can fit several classes. "status 500: rate
  // limit backend" must come out as rate_limit and not server_error, and a 429 that says
  // insufficient_quota must be caught as quota before the plain 429 check makes it retryable.
  // Letter case is ignored, as "Overloaded" and "Status Code: 400" show.
  struct Case {
    std::string text, cls;
    bool retry;
  } cases[] = {
      {"openai: status 429: Too Many Requests", "rate_limit", true},
      {"Rate Limit reached", "rate_limit", true},
      {"status 529 overloaded", "overloaded", true},
      {"Overloaded", "overloaded", true},
      {"status 503: unavailable", "server_error", true},
      {"status 500: rate limit backend", "rate_limit", true},  // earlier row wins
      {"status 401: bad key", "auth_error", false},
      {"status 403", "auth_error", false},
      {"status 404: no such model", "not_found", false},
      {"status 400: bad", "bad_request", false},
      {"Status Code: 400", "bad_request", false},
      {"invalid_request_error: messages", "bad_request", false},
      {"post: context canceled", "canceled", false},
      {"context deadline exceeded", "canceled", false},
      {"connection refused", "unknown", false},
      // The OpenAI-compatible back-end's wording.
      {"API returned unexpected status code: 429: slow down", "rate_limit", true},
      {"API returned unexpected status code: 502: bad gateway", "server_error", true},
      {"API returned unexpected status code: 529: busy", "overloaded", true},
      {"API returned unexpected status code: 401: no key", "auth_error", false},
      {"API returned unexpected status code: 404: gone", "not_found", false},
      // A used-up quota or balance: no retry helps, though OpenAI sends it as a 429.
      {"API returned unexpected status code: 429 (insufficient_quota): You exceeded your current quota, please check "
       "your plan and billing details.", "quota", false},
      {"API returned unexpected status code: 429 (rate_limit_exceeded): Rate limit reached", "rate_limit", true},
      {"API returned unexpected status code: 402: Insufficient Balance", "quota", false},
      // A limit per unit of time is a rate limit however it is worded.
      {"stream error: Tokens per minute limit exceeded - too many tokens processed.", "rate_limit", true},
      {"stream error: Requests per day (RPD): Limit 14400, Used 14400 (api_error)", "rate_limit", true},
      {R"(API error (status 402): {"type":"error","error":{"type":"billing_error","message":"credit"}})", "quota", false},
  };
  for (const Case& c : cases) {
    ErrorClass got = classifyProviderError(Error(c.text));
    EXPECT_EQ(got.Class, c.cls) << c.text;
    EXPECT_EQ(got.Retryable, c.retry) << c.text;
  }
  // The cast gives the null a pointer type, so the overload taking a pointer is called. Null means
  // there was no error, which has a class of its own and is not retried.
  ErrorClass none = classifyProviderError(static_cast<const Error*>(nullptr));
  EXPECT_EQ(none.Class, "none");
  EXPECT_FALSE(none.Retryable);
}

TEST(BackoffDelayTest, DoublesFromTwoHundredMsHeldAtTwoSecondsPlusClockJitter) {
  // The jitter is the last two digits of the clock's nanosecond count, read as milliseconds.
  // Attempt 4 gives 200 * 8 + 99 = 1699. Attempt 5 would be 3200, is held at 2000 and then gets
  // the jitter, so the longest wait here is 2099 and not 2000. Attempts below 1 count as the
  // first, and 1000 checks that the doubling does not overflow.
  base::ManualClock clock(base::SysTime(nanoseconds(1'000'000'000'000'000'099LL)));  // jitter 99 ms
  struct Case {
    int attempt;
    int64_t ms;
  } cases[] = {{-3, 299}, {0, 299}, {1, 299}, {2, 499}, {4, 1699}, {5, 2099}, {6, 2099}, {1000, 2099}};
  for (const Case& c : cases) {
    EXPECT_EQ(backoffDelay(c.attempt, clock), milliseconds(c.ms)) << c.attempt;
  }
  // The count now ends in 00, so the jitter is zero and the bare 200 ms remain.
  clock.Set(base::SysTime(nanoseconds(1'000'000'000'000'000'100LL)));
  EXPECT_EQ(backoffDelay(1, clock), milliseconds(200));
}

TEST(SleepWithContextTest, EndedContextReturnsItsErrorAtOnce) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // The context has ended before the call, so the hour must not be waited out; if the context were
  // looked at only afterwards, the test would hang.
  Status s = sleepWithContext(ctx, std::chrono::hours(1));
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrorKind::kCanceled));
  EXPECT_EQ(s.error().text(), "context canceled");
  EXPECT_TRUE(sleepWithContext(Context::Background(), nanoseconds(0)));
}

// ---- blocking calls ----

std::shared_ptr<FakeProvider> Fake(std::string name, std::vector<Step> steps) {
  // The test keeps a shared pointer to the fake after registering it, so that it can read the
  // recorded requests later.
  return std::make_shared<FakeProvider>(std::move(name), std::move(steps));
}

TEST_F(ManagerTest, ProviderAloneUsesDefaultModelAndNormalisesCallerMessages) {
  auto local = Fake("openai", {Answer("hi", 3, 4)});
  auto m = Manager("other/x");
  // Registered under a name other than the fake's own "openai"; the reference and the call record
  // must use "local".
  m->RegisterProviderAs("local", local);
  Request req = UserRequest("  hello ");
  req.Model = " local ";

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  ASSERT_EQ(local->requests.size(), 1u);
  // A reference without a slash names no model, so the back-end gets an empty one and its own
  // default applies.
  EXPECT_EQ(local->requests[0].Model, "");
  EXPECT_EQ(local->requests[0].SystemPrompt, "sys");
  EXPECT_EQ(resp->Model, "local");
  EXPECT_EQ(resp->Content, "hi");
  EXPECT_EQ(resp->Provider, "http://backend.invalid");
  ASSERT_EQ(resp->ModelCalls.size(), 1u);
  const ModelCall& call = resp->ModelCalls[0];
  EXPECT_EQ(call.Provider, "local");
  EXPECT_EQ(call.Model, "");
  EXPECT_EQ(call.Ref, "local");
  EXPECT_FALSE(call.Fallback);
  EXPECT_TRUE(call.Success);
  EXPECT_EQ(call.InputTokens, 3);
  EXPECT_EQ(call.OutputTokens, 4);
  EXPECT_EQ(call.TokensUsed, 7);
  // The caller's request holds the normalised messages and nothing else changed.
  ASSERT_EQ(req.Messages[0].Parts.size(), 1u);
  // The part is built from the content without trimming; the model reference, by contrast, is
  // trimmed only for the lookup and stays as it was in the caller's request.
  EXPECT_EQ(req.Messages[0].Parts[0].Text, "  hello ");
  EXPECT_EQ(req.Model, " local ");
}

TEST_F(ManagerTest, ASessionModelWithoutProviderIsNamedByTheAnsweringPrimary) {
  auto q = Fake("q", {Answer("from q", 1, 2)});
  auto m = Manager("q/n");
  m->RegisterProvider(q);
  Request req = UserRequest("hi");
  req.Model = "nokey/m";

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  // The candidate whose provider is not registered gets a record too, so the primary's answer is
  // the second entry.
  ASSERT_EQ(resp->ModelCalls.size(), 2u);
  const ModelCall& answered = resp->ModelCalls[1];
  EXPECT_TRUE(answered.Fallback);
  EXPECT_EQ(answered.FallbackFrom, "nokey/m");
  EXPECT_EQ(answered.FallbackReason, "provider nokey not found");
  EXPECT_EQ(Json(answered)["fallbackFrom"], "nokey/m");

  // A first choice that answers carries no fallback facts, and they are left out of its JSON.
  auto p = Fake("p", {Answer("from p", 1, 2)});
  auto direct = Manager("p/m");
  direct->RegisterProvider(p);
  Request again = UserRequest("hi");
  Result<Response> first = direct->CallWithFallback(Context::Background(), again);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->ModelCalls.size(), 1u);
  EXPECT_FALSE(Json(first->ModelCalls[0]).contains("fallbackFrom"));
  EXPECT_FALSE(Json(first->ModelCalls[0]).contains("fallbackReason"));
}

// The number in the message counts candidates, including those with no registered provider, and
// the last error belongs to the last candidate. Provider names are matched with their letter case,
// so "X" does not find "x", and "/x" keeps its slash and misses as well. With no candidates at all
// the count is 0 and the error is printed as <nil>.
TEST_F(ManagerTest, UnknownProvidersAreSkippedAndCountedInExhaustedError) {
  auto x = Fake("x", {Answer("never")});
  struct Case {
    std::string primary;
    std::vector<std::string> fallbacks;
    std::string want;
  } cases[] = {
      {"/x", {}, "all 1 providers exhausted, last error: provider /x not found"},
      {"/x", {"missing/m"}, "all 2 providers exhausted, last error: provider missing not found"},
      {"X/m", {}, "all 1 providers exhausted, last error: provider X not found"},
      {"", {}, "all 0 providers exhausted, last error: <nil>"},
  };
  for (const Case& c : cases) {
    auto m = Manager(c.primary, c.fallbacks);
    m->RegisterProvider(x);
    Request req = UserRequest("hi");
    Result<Response> resp = m->CallWithFallback(Context::Background(), req);
    ASSERT_FALSE(resp) << c.primary;
    EXPECT_EQ(resp.error().text(), c.want);
  }
  EXPECT_TRUE(x->requests.empty());
}

TEST_F(ManagerTest, PreflightStripsImagesForTextOnlyModelsAndToolsWhenDisabled) {
  struct Case {
    std::string model;
    bool stream;
    bool images_kept;
    std::string log;
  } cases[] = {
      {"gpt-3.5-turbo", false, false, "preflight downgraded request to text-only due to image capability"},
      {"gpt-3.5-turbo", true, false, "preflight downgraded stream request to text-only due to image capability"},
      {"gpt-4o", false, true, ""},
  };
  for (const Case& c : cases) {
    auto openai = Fake("openai", {Answer("seen")});
    auto m = Manager("openai/" + c.model);
    m->RegisterProvider(openai);
    Request req = ImageRequest();
    auto resp = c.stream ? m->CallStreamWithFallback(Context::Background(), req, {})
                         : m->CallWithFallback(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ(openai->requests.size(), 1u);
    const Message& sent = openai->requests[0].Messages[0];
    // The content holds a placeholder for the image in both outcomes; whether the image itself was
    // sent can be told only from the parts.
    EXPECT_EQ(sent.Content, "[图片]\nwhat is this?") << c.model;
    if (c.images_kept) {
      EXPECT_EQ(sent.Parts.size(), 2u);
    } else {
      ASSERT_EQ(sent.Parts.size(), 1u);
      EXPECT_EQ(sent.Parts[0].Text, "what is this?");
      // Blocking and streaming calls log different texts, so one record is expected for each case
      // although the sink is shared by the whole loop.
      auto logged = Records(c.log);
      ASSERT_EQ(logged.size(), 1u) << c.log;
      EXPECT_EQ(logged.back()["provider"], "openai");
      EXPECT_EQ(logged.back()["model"], c.model);
    }
    EXPECT_EQ(req.Messages[0].Parts.size(), 2u) << "the caller keeps its images";
  }

  auto local = Fake("local", {Answer("ok")});
  auto m = Manager("local/m");
  m->RegisterProvider(local);
  // Provider and model are in capitals while the manager is asked for "local/m", so the rule
  // applies only if both are matched without regard to case.
  m->SetProviderCapabilities("LOCAL", Rules("", {{"M", Caps(kUnset, false, kUnset)}}));
  Request req = UserRequest("hi");
  req.Tools.push_back(Tool());
  ASSERT_TRUE(m->CallWithFallback(Context::Background(), req));
  EXPECT_TRUE(local->requests.at(0).Tools.empty());
  EXPECT_EQ(req.Tools.size(), 1u);
  EXPECT_EQ(Records("preflight disabled tools due to capability config").size(), 1u);
}

TEST_F(ManagerTest, RateLimitIsRetriedAfterBackoffOnTheSameCandidate) {
  auto p = Fake("p", {Fail("p: status 429: slow down"), Answer("ok", 5, 6)});
  auto m = Manager("p/m");
  m->RegisterProvider(p);
  Request req = UserRequest("hi");

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(p->requests.size(), 2u);
  // One wait before the second try: 200 ms plus the fixture's jitter of 37.
  EXPECT_EQ(waits, (std::vector<nanoseconds>{milliseconds(237)}));
  EXPECT_EQ(resp->Model, "p/m");
  // Both tries went to the same candidate, so they share one record, which shows the final success
  // and 5 + 6 = 11 tokens.
  ASSERT_EQ(resp->ModelCalls.size(), 1u);
  EXPECT_TRUE(resp->ModelCalls[0].Success);
  EXPECT_FALSE(resp->ModelCalls[0].Fallback);
  EXPECT_EQ(resp->ModelCalls[0].TokensUsed, 11);

  auto failed = Records("provider request failed");
  ASSERT_EQ(failed.size(), 1u);
  std::vector<std::string> keys;
  // The keys are compared in order, so adding, renaming or moving a field in this log record means
  // changing the list here.
  for (const auto& item : failed[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "provider", "attempt", "providerRetry", "errorClass",
                                            "retriable", "error", "time", "message"}));
  EXPECT_EQ(failed[0]["level"], "warn");
  // "attempt" counts candidates from 1, while "providerRetry" counts repeats on one candidate from
  // 0.
  EXPECT_EQ(failed[0]["attempt"], 1);
  EXPECT_EQ(failed[0]["providerRetry"], 0);
  EXPECT_EQ(failed[0]["errorClass"], "rate_limit");
  EXPECT_EQ(failed[0]["retriable"], true);
  EXPECT_EQ(failed[0]["error"], "p: status 429: slow down");
  auto backoff = Records("retryable error, backing off before provider retry");
  ASSERT_EQ(backoff.size(), 1u);
  EXPECT_EQ(backoff[0]["level"], "info");
  EXPECT_EQ(backoff[0]["backoff"], 237);
  // The back-off record carries the number of the retry about to start, so it is one higher than
  // in the failure record before it.
  EXPECT_EQ(backoff[0]["providerRetry"], 1);
  EXPECT_EQ(backoff[0]["errorClass"], "rate_limit");
  EXPECT_TRUE(Records("request succeeded with fallback provider").empty());
}

TEST_F(ManagerTest, ThreeServerErrorsGiveUpTheCandidateAndTheFallbackAnswers) {
  // A candidate gets three tries in all. The fourth step would succeed, so a manager that tried
  // once more would return "unused" and fail the test.
  auto p = Fake("p", {Fail("status 503"), Fail("status 502"), Fail("status 500"), Answer("unused")});
  auto q = Fake("q", {Answer("from q", 1, 2)});
  auto m = Manager("p/m", {"q/n"});
  m->RegisterProvider(p);
  m->RegisterProvider(q);
  Request req = UserRequest("hi");

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(p->requests.size(), 3u);
  // The waits are 200 + 37 and 400 + 37. The third failure is followed by no wait, because the
  // next candidate is asked at once.
  EXPECT_EQ(waits, (std::vector<nanoseconds>{milliseconds(237), milliseconds(437)}));
  EXPECT_EQ(resp->Content, "from q");
  EXPECT_EQ(resp->Model, "q/n");
  ASSERT_EQ(resp->ModelCalls.size(), 2u);
  EXPECT_EQ(resp->ModelCalls[0].Ref, "p/m");
  EXPECT_FALSE(resp->ModelCalls[0].Success);
  EXPECT_EQ(resp->ModelCalls[0].TokensUsed, 0);
  EXPECT_TRUE(resp->ModelCalls[1].Fallback);
  EXPECT_TRUE(resp->ModelCalls[1].Success);
  // The answering fallback names the model asked for and its last failure; the failed call
  // itself carries neither.
  EXPECT_EQ(resp->ModelCalls[1].FallbackFrom, "p/m");
  // Of the three failures only the last, "status 500", is given as the reason.
  EXPECT_EQ(resp->ModelCalls[1].FallbackReason, "status 500");
  EXPECT_EQ(resp->ModelCalls[0].FallbackFrom, "");
  EXPECT_EQ(resp->ModelCalls[0].FallbackReason, "");
  auto success = Records("request succeeded with fallback provider");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["provider"], "q");
  // The second candidate, not a second try; its own retry count is still 0.
  EXPECT_EQ(success[0]["attempt"], 2);
  EXPECT_EQ(success[0]["providerRetry"], 0);
}

TEST_F(ManagerTest, AuthErrorOnPrimaryMovesToFallbackAtOnce) {
  auto p = Fake("p", {Fail("status 401: invalid api key")});
  auto q = Fake("q", {Answer("from q")});
  auto m = Manager("p/m", {"q/n"});
  m->RegisterProvider(p);
  m->RegisterProvider(q);
  Request req = UserRequest("hi");

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(p->requests.size(), 1u);
  // An auth error is not retryable, so there is no back-off before the fallback is asked.
  EXPECT_TRUE(waits.empty());
  ASSERT_EQ(resp->ModelCalls.size(), 2u);
  EXPECT_FALSE(resp->ModelCalls[0].Fallback);
  EXPECT_FALSE(resp->ModelCalls[0].Success);
  EXPECT_TRUE(resp->ModelCalls[1].Fallback);
  EXPECT_TRUE(resp->ModelCalls[1].Success);
}

TEST_F(ManagerTest, ImageRejectionDowngradesOnceWithoutWaiting) {
  const std::string rejection = "status 400: this model does not support image input";
  // The same refusal twice: the first one strips the images and tries again, the second finds
  // nothing left to strip and ends the candidate. A plain bad request would have ended it after
  // one try.
  auto p = Fake("p", {Fail(rejection), Fail(rejection)});
  auto m = Manager("p/m");
  m->RegisterProvider(p);
  Request req = ImageRequest();

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "all 1 providers exhausted, last error: " + rejection);
  ASSERT_EQ(p->requests.size(), 2u);
  EXPECT_EQ(p->requests[0].Messages[0].Parts.size(), 2u);
  ASSERT_EQ(p->requests[1].Messages[0].Parts.size(), 1u);
  EXPECT_EQ(p->requests[1].Messages[0].Content, "[图片]\nwhat is this?");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(Records("downgraded request to text-only after image compatibility error").size(), 1u);
  // On failure the caller keeps its normalised messages (content filled from the parts).
  EXPECT_EQ(req.Messages[0].Content, "[图片]\nwhat is this?");
  EXPECT_EQ(req.Messages[0].Parts.size(), 2u);
}

TEST_F(ManagerTest, AutomaticToolChoiceRejectionRetriesWithoutTools) {
  // The status alone would make this a final bad request; the wording about automatic tool choice
  // is what earns a second try without tools.
  auto p = Fake("p", {Fail("status 400: \"auto\" tool choice requires --enable-auto-tool-choice and "
                           "--tool-call-parser to be set"),
                      Answer("no tools")});
  auto m = Manager("p/m");
  m->RegisterProvider(p);
  Request req = UserRequest("hi");
  req.Tools.push_back(Tool());

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  ASSERT_EQ(p->requests.size(), 2u);
  EXPECT_EQ(p->requests[0].Tools.size(), 1u);
  EXPECT_TRUE(p->requests[1].Tools.empty());
  EXPECT_TRUE(waits.empty());
  auto logged = Records("disabled tools after provider rejected automatic tool choice");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["model"], "m");
  EXPECT_EQ(logged[0]["providerRetry"], 0);
}

TEST_F(ManagerTest, DowngradeOnTheLastAttemptEndsTheCandidate) {
  // Two rate limits use up two of the three tries, and the image refusal falls on the third. A
  // downgrade takes up a try like any other, so none is left for the text-only request and the
  // fourth step stays unused.
  auto p = Fake("p", {Fail("status 429"), Fail("status 429"), Fail("status 400: image not supported"),
                      Answer("unused")});
  auto q = Fake("q", {Answer("from q")});
  auto m = Manager("p/m", {"q/n"});
  m->RegisterProvider(p);
  m->RegisterProvider(q);
  Request req = ImageRequest();

  Result<Response> resp = m->CallWithFallback(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(p->requests.size(), 3u);
  EXPECT_EQ(q->requests.size(), 1u);
  // The images stripped for p must not be missing for q, which might accept them.
  EXPECT_EQ(q->requests[0].Messages[0].Parts.size(), 2u) << "the next candidate starts from the caller's request";
}

TEST_F(ManagerTest, ContextEndingDuringBackoffStopsEverything) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The context ends during the wait itself, after the first failure has already been judged
  // retryable.
  on_sleep = cancel;
  auto p = Fake("p", {Fail("status 429"), Answer("unused")});
  auto q = Fake("q", {Answer("unused")});
  auto m = Manager("p/m", {"q/n"});
  m->RegisterProvider(p);
  m->RegisterProvider(q);
  Request req = UserRequest("hi");

  Result<Response> resp = m->CallWithFallback(ctx, req);
  ASSERT_FALSE(resp);
  // The context's own text comes back bare, without the "all N providers exhausted" wrapper, so a
  // caller can tell a stop from a failure.
  EXPECT_EQ(resp.error().text(), "context canceled");
  EXPECT_TRUE(is(resp.error(), ErrorKind::kCanceled));
  EXPECT_EQ(p->requests.size(), 1u);
  EXPECT_TRUE(q->requests.empty());
}

// ---- streaming calls ----

// The user stops the turn while the model call is in flight: whatever the failure looks like
// (the client's own abort, a retryable server error, an auth error), the manager neither
// retries nor asks the fallback model, and returns the context's error.
TEST_F(ManagerTest, CancelDuringTheCallIsNeitherRetriedNorFallenBackFrom) {
  for (const std::string failure : {"post: context canceled", "status 503: overloaded", "status 401: unauthorized"}) {
    for (const bool stream : {false, true}) {
      waits.clear();
      auto [ctx, cancel] = Context::Background().WithCancel();
      // The second step would answer a retry, so a manager that ignored the cancellation would
      // return a success here.
      auto p = Fake("p", {Fail(failure), Answer("retried")});
      // Cancels while the back-end is still working, before it returns its failure.
      p->during_call = cancel;
      auto q = Fake("q", {Answer("from the fallback")});
      auto m = Manager("p/m", {"q/n"});
      m->RegisterProvider(p);
      m->RegisterProvider(q);
      Request req = UserRequest("hi");

      Result<Response> resp = stream ? m->CallStreamWithFallback(ctx, req, [](const StreamDelta&) {})
                                     : m->CallWithFallback(ctx, req);
      ASSERT_FALSE(resp) << failure << " stream=" << stream;
      EXPECT_EQ(resp.error().text(), "context canceled") << failure;
      EXPECT_TRUE(is(resp.error(), ErrorKind::kCanceled)) << failure;
      EXPECT_EQ(p->requests.size(), 1u) << failure << " stream=" << stream;
      EXPECT_TRUE(q->requests.empty()) << failure << " stream=" << stream;
      EXPECT_TRUE(waits.empty()) << failure;
    }
  }
}

// Once the caller has seen content or a tool call, a second try would show output twice, so the
// failure is final and not even the fallback is asked. Reasoning text and an empty final delta do
// not count as output and leave the retry open.
TEST_F(ManagerTest, StreamFailureAfterVisibleOutputIsFinalOtherwiseRetried) {
  struct Case {
    std::string name;
    StreamDelta before_failure;
    bool ends_call;
  } cases[] = {
      {"content", ContentDelta("Hel"), true},
      {"tool call started", StartedDelta(), true},
      {"tool calls", DoneDelta({Call("c1", "t")}), true},
      {"reasoning only", ReasoningDelta("thinking"), false},
      {"empty final delta", DoneDelta(), false},
  };
  for (const Case& c : cases) {
    waits.clear();
    // The first step sends one delta and then fails; the second is a complete stream, reached only
    // when a retry is allowed.
    auto p = Fake("p", {{{c.before_failure}, std::unexpected(Error("status 500: boom"))},
                        {{ContentDelta("answer"), DoneDelta()}, Answer("answer").result}});
    auto q = Fake("q", {Answer("from q")});
    auto m = Manager("p/m", {"q/n"});
    m->RegisterProvider(p);
    m->RegisterProvider(q);
    Request req = UserRequest("hi");
    std::vector<StreamDelta> seen;

    Result<Response> resp = m->CallStreamWithFallback(Context::Background(), req,
                                                      [&seen](const StreamDelta& d) { seen.push_back(d); });
    EXPECT_TRUE(q->requests.empty()) << c.name;
    if (c.ends_call) {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(resp.error().text(), "stream failed after partial emission: status 500: boom") << c.name;
      EXPECT_EQ(p->requests.size(), 1u) << c.name;
      EXPECT_TRUE(waits.empty()) << c.name;
      EXPECT_EQ(seen.size(), 1u) << c.name;
    } else {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().text();
      EXPECT_EQ(p->requests.size(), 2u) << c.name;
      EXPECT_EQ(waits.size(), 1u) << c.name;
      // One delta from the broken try and two from the good one: what was already passed on is not
      // taken back.
      ASSERT_EQ(seen.size(), 3u) << c.name;
      EXPECT_EQ(seen[1].Content, "answer");
      EXPECT_TRUE(seen[2].Done);
    }
    EXPECT_TRUE(p->streamed.at(0)) << c.name;
  }
  auto failed = Records("stream provider request failed");
  // One failure for each of the five cases, in table order: index 0 is the content case and index
  // 3 the one with reasoning only.
  ASSERT_EQ(failed.size(), 5u);
  EXPECT_EQ(failed[0]["streamEmitted"], true);
  EXPECT_EQ(failed[3]["streamEmitted"], false);
  EXPECT_EQ(Records("retryable stream error, backing off before provider retry").size(), 2u);
}

TEST_F(ManagerTest, StreamFallbackSuccessAndMissingCallback) {
  auto p = Fake("p", {{{ContentDelta("lost")}, std::unexpected(Error("status 401"))}});
  // The content shows that the second candidate really streamed, although there is no callback to
  // receive it.
  auto q = Fake("q", {{{ContentDelta("from q")}, Answer("from q").result}});
  auto m = Manager("p/m", {"q/n"});
  m->RegisterProvider(p);
  m->RegisterProvider(q);
  Request req = UserRequest("hi");

  // Without a callback nothing reached the caller, so a failure after content still falls back.
  Result<Response> resp = m->CallStreamWithFallback(Context::Background(), req, {});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Model, "q/n");
  ASSERT_EQ(resp->ModelCalls.size(), 2u);
  EXPECT_TRUE(resp->ModelCalls[1].Success);
  auto success = Records("stream request succeeded with fallback provider");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(success[0]["provider"], "q");
}

// A rule turns streaming off for this model, so the manager makes a blocking call and builds the
// deltas from the finished answer: the content, if there is any, and then a final delta with the
// tool calls.
TEST_F(ManagerTest, ModelsThatCannotStreamAnswerThroughOneBlockingCall) {
  struct Case {
    std::string content;
    std::vector<std::string> want;  // "c:<content>" or "done:<tool calls>"
  } cases[] = {
      {"whole answer", {"c:whole answer", "done:1"}},
      {"", {"done:1"}},
  };
  for (const Case& c : cases) {
    Step step = Answer(c.content);
    // Must stay out of the deltas but still be present in the returned response.
    step.result->ReasoningContent = "hidden reasoning";
    step.result->ToolCalls.push_back(Call("c1", "system_run"));
    // The failure comes first to show that this path retries with back-off like the other two.
    auto p = Fake("p", {Fail("status 503"), step});
    auto m = Manager("p/m");
    m->RegisterProvider(p);
    m->SetProviderCapabilities("p", Rules("", {{"m", Caps(kUnset, kUnset, false)}}));
    Request req = UserRequest("hi");
    std::vector<std::string> seen;

    Result<Response> resp = m->CallStreamWithFallback(Context::Background(), req, [&seen](const StreamDelta& d) {
      EXPECT_TRUE(d.ReasoningContent.empty());
      if (d.Done) {
        seen.push_back("done:" + std::to_string(d.ToolCalls.size()));
      } else {
        seen.push_back("c:" + d.Content);
      }
    });
    ASSERT_TRUE(resp) << resp.error().text();
    // An empty answer produces no content delta, only the final one that carries the tool call.
    EXPECT_EQ(seen, c.want);
    // Both tries, the failed one and the answered one, came in through the blocking entry point.
    EXPECT_EQ(p->streamed, (std::vector<bool>{false, false}));
    EXPECT_EQ(resp->ReasoningContent, "hidden reasoning");
    EXPECT_EQ(resp->ModelCalls.size(), 1u);
  }
  auto failed = Records("provider stream-compat request failed");
  // Two cases with one failure each. Nothing had been sent to the callback when the call failed,
  // so streamEmitted is false and a retry was allowed.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["streamEmitted"], false);
  EXPECT_EQ(Records("retryable stream-compat error, backing off before provider retry").size(), 2u);
}
}  // namespace
}  // namespace kelvanto::models
