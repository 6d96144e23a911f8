/*
 * Sends a chat request to an ordered list of model references and returns the first answer, with
 * the record of the candidates tried so far attached. callWithFallback walks the list and hands
 * each registered back-end to tryCandidate, whose outcome tells it to return, move on or stop
 * altogether. Inside a candidate, the text of a failure is sorted into a class, and that class
 * decides between a one-time downgrade, a wait and giving up. Each candidate works on its own copy
 * of the request, so what is stripped for one model is still there for the next.
 */
#include "models/manager.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "models/reply_errors.h"

namespace kelvanto::models {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Rules are both stored and looked up through this, so " OpenAI " and "openai" meet at one key.
// The provider table is not: its names must match the reference exactly, case included.
std::string TrimLower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// The result refers into `c` and lives as long as it does. resolveCapability keeps a pointer to it
// across loop steps, which a return by value would leave dangling.
const std::optional<bool>& FlagOf(const CapabilityConfig& c, CapabilityFlag flag) {
  switch (flag) {
    case CapabilityFlag::kImage: return c.Image;
    case CapabilityFlag::kTool: return c.Tool;
    case CapabilityFlag::kStream: break;
  }
  return c.Stream;
}

// The log texts of one call form; the streaming form has two: with a real stream and through
// a blocking call for models that cannot stream.
struct ModeTexts {
  std::string_view preflight_tools;
  std::string_view preflight_images;
  std::string_view fallback_success;  // empty: no line
  std::string_view failed;
  bool logs_emitted;
  std::string_view image_downgrade;
  std::string_view tool_downgrade;
  std::string_view backoff;
};

constexpr ModeTexts kBlockingTexts{
    "preflight disabled tools due to capability config",
    "preflight downgraded request to text-only due to image capability",
    "request succeeded with fallback provider",
    "provider request failed",
    false,
    "downgraded request to text-only after image compatibility error",
    "disabled tools after provider rejected automatic tool choice",
    "retryable error, backing off before provider retry",
};
constexpr ModeTexts kStreamTexts{
    "preflight disabled tools for stream due to capability config",
    "preflight downgraded stream request to text-only due to image capability",
    "stream request succeeded with fallback provider",
    "stream provider request failed",
    true,
    "downgraded stream request to text-only after image compatibility error",
    "disabled tools for stream request after provider rejected automatic tool choice",
    "retryable stream error, backing off before provider retry",
};
// The preflight texts are those of the real stream because both preflight checks run before
// tryCandidate switches to this table.
constexpr ModeTexts kStreamCompatTexts{
    kStreamTexts.preflight_tools,
    kStreamTexts.preflight_images,
    "",
    "provider stream-compat request failed",
    true,
    "downgraded stream-compat request to text-only after image compatibility error",
    "disabled tools for stream-compat request after provider rejected automatic tool choice",
    "retryable stream-compat error, backing off before provider retry",
};

// `already` holds this to one downgrade per candidate, and the image check skips requests with
// nothing to strip. Any one of the words is enough, and they match only text already lower-cased:
// a 400 saying "does not support image input" qualifies.
bool shouldDowngradeImageInput(bool already, const ErrorClass& cls, const Request& copy,
                               std::string_view lower_err) {
  return !already && cls.Class == "bad_request" && HasImageParts(copy.Messages) &&
         ContainsAny(lower_err, {"image", "vision", "multimodal", "unsupported media", "not support"});
}

// Unlike the image check, all three words must be present. An error that mentions just "tool
// choice" may be a mistake in the request, and dropping the tools would hide it.
bool shouldDowngradeToolInput(bool already, const ErrorClass& cls, const Request& copy,
                              std::string_view lower_err) {
  return !already && cls.Class == "bad_request" && !copy.Tools.empty() &&
         lower_err.find("auto") != std::string_view::npos &&
         lower_err.find("tool choice") != std::string_view::npos &&
         lower_err.find("tool-call-parser") != std::string_view::npos;
}

}  // namespace

// ---- JSON forms of the capability rules ----

void to_json(Json& j, const CapabilityConfig& c) {
  // Without this a config with no flag set would be written as null instead of {}.
  j = Json::object();
  // The test is on presence, not on the value: a flag set to false is written, an unset one is
  // left out, so the two stay distinct.
  if (c.Image) j["image"] = *c.Image;
  if (c.Tool) j["tool"] = *c.Tool;
  if (c.Stream) j["stream"] = *c.Stream;
}

void to_json(Json& j, const ProviderCapabilityRules& r) {
  j = Json::object();
  if (!r.DefaultModel.empty()) j["defaultModel"] = r.DefaultModel;
  if (!r.Models.empty()) {
    Json models = Json::object();
    // models[key] inserts a null entry, which the overload above turns into an object in place.
    for (const auto& [key, caps] : r.Models) to_json(models[key], caps);
    j["models"] = std::move(models);
  }
}

Status DecodeJson(const Json& j, CapabilityConfig& c, std::string_view path) {
  base::ObjectDecoder d(j, path);
  // These names must stay the same as those to_json writes, or written rules would not read back.
  d.Field("image", c.Image).Field("tool", c.Tool).Field("stream", c.Stream);
  return d.Done();
}

Status DecodeJson(const Json& j, ProviderCapabilityRules& r, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("defaultModel", r.DefaultModel).Field("models", r.Models);
  return d.Done();
}

// ---- pure steps ----

ModelRef parseModelRef(std::string_view ref) {
  // Later slashes stay in the model: "hub/team/model-a" gives provider "hub" and model
  // "team/model-a".
  size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0) return {std::string(ref), ""};
  return {std::string(ref.substr(0, slash)), std::string(ref.substr(slash + 1))};
}

namespace {

// A limit per unit of time, in any wording: "per minute", "per-day", "per 24 hours",
// "tokens/min", "every minute", "in the last hour", "over the past 7 days", the adjectives
// "hourly", "daily", "weekly", "monthly", "try again tomorrow", or the short forms TPM, RPM,
// TPD, RPD; each a whole word of the lower-cased text. "per request", "the last message" or a
// word that only holds these letters ("permit", "rpms", "dailyish") names no unit of time.
bool NamesALimitPerUnitOfTime(std::string_view text) {
  // A unit counts only with a word such as "per" or a slash before it, since "wait 5 seconds"
  // alone states no limit. The words in the second list are enough on their own.
  static constexpr std::string_view kUnits[] = {"second", "seconds", "sec", "secs", "minute", "minutes", "min",
                                                "mins",   "hour",    "hours", "hr", "hrs", "day", "days", "week",
                                                "weeks",  "month",   "months"};
  static constexpr std::string_view kWords[] = {"tpm",   "rpm",    "tpd",     "rpd",     "hourly",
                                                "daily", "weekly", "monthly", "tomorrow"};
  // Plain ASCII ranges keep the test independent of the locale and defined for negative char
  // values; bytes of other scripts act as separators.
  auto is_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  auto any_of = [](const auto& list, std::string_view w) { return std::find(std::begin(list), std::end(list), w) != std::end(list); };
  auto number = [](std::string_view w) { return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // The two words before the current one, a number between them and the unit passed over
  // ("per 24 hours", "the past 7 days").
  std::string_view previous, before_previous;
  // The loop header does not advance `i`; the separator branch and the word scan each do.
  for (size_t i = 0; i < text.size();) {
    if (!is_alnum(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_alnum(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (any_of(kWords, word)) return true;
    if (any_of(kUnits, word)) {
      // In "per 24 hours" the word before "hours" is "24", a number, so the one before that,
      // "per", is taken. One number is passed over, not two.
      const std::string_view lead = number(previous) ? before_previous : previous;
      // In "tokens/min" the previous word is "tokens", which is no lead word, so the character
      // right before the unit is looked at instead.
      const bool after_slash = start > 0 && text[start - 1] == '/';
      if (after_slash || lead == "per" || lead == "every" || lead == "each" || lead == "last" || lead == "past") return true;
    }
    // The older word must be saved before `previous` is overwritten.
    before_previous = previous;
    previous = word;
  }
  return false;
}

}  // namespace

bool IsRateLimitRefusal(const Error& err) {
  const std::string text = base::ToLower(err.text());
  if (ContainsAny(text, {"status 429", "status code: 429"})) return true;
  // Told before any reading of "tokens" and "exceed": a limit per minute, hour or day is
  // worded like a conversation too long, and is over when that time is.
  if (NamesALimitPerUnitOfTime(text)) return true;
  // Each peer spells its limit its own way: rate_limit_exceeded, RateLimitReached,
  // RESOURCE_EXHAUSTED, ThrottlingException, too_many_requests, "Quota exceeded for …".
  // Read without case, blanks or punctuation, those spellings are one word each.
  std::string letters;
  letters.reserve(text.size());
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) letters.push_back(c);
  }
  // The spelling with "hasbeen" is needed for the sentence "Resource has been exhausted", where
  // the joined letters do not contain "resourceexhausted".
  return ContainsAny(letters, {"ratelimit", "toomanyrequests", "resourceexhausted", "resourcehasbeenexhausted",
                               "throttl", "quota"});
}

// The first match wins, so the order of the tests is part of the rule. Used-up quota must come
// before the rate limit test, which also looks for "quota" and would have it retried.
ErrorClass classifyProviderError(const Error* err) {
  if (err == nullptr) return {"none", false};
  std::string text = base::ToLower(err->text());
  // The OpenAI-compatible back-end words its failures "status code: N"; both forms count,
  // or its rate limits and server errors would never be retried.
  // Quota or balance used up (402, OpenAI's "insufficient_quota" beside a 429, Anthropic's
  // "billing_error"): no retry can help until the account is topped up.
  if (ContainsAny(text, {"status 402", "status code: 402", "insufficient_quota", "billing_error"})) {
    return {"quota", false};
  }
  // Standing before the bad_request test, this makes a 400 whose text names a limit per minute
  // retryable.
  if (IsRateLimitRefusal(*err)) return {"rate_limit", true};
  // Must precede the next test, whose "status 5" is a prefix of "status 529" too and would report
  // it as server_error.
  if (ContainsAny(text, {"status 529", "status code: 529", "overloaded"})) return {"overloaded", true};
  if (ContainsAny(text, {"status 5", "status code: 5"})) return {"server_error", true};
  if (ContainsAny(text, {"status 401", "status 403", "status code: 401", "status code: 403"})) {
    return {"auth_error", false};
  }
  if (ContainsAny(text, {"status 404", "status code: 404"})) return {"not_found", false};
  // The error type is looked for after the other statuses, so a 401 that also carries
  // "invalid_request_error" stays an auth_error.
  if (ContainsAny(text, {"status 400", "status code: 400", "invalid_request_error"})) {
    return {"bad_request", false};
  }
  if (ContainsAny(text, {"context canceled", "context deadline exceeded"})) return {"canceled", false};
  // An error that matches nothing is not retried on the same provider; the next candidate is tried
  // instead.
  return {"unknown", false};
}

bool HasImageParts(const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    for (const MessagePart& p : m.Parts) {
      if (p.Type == "image_url" || p.Type == "image_base64") return true;
    }
  }
  return false;
}

// Value semantics give every list of the copy its own storage.
Request cloneRequest(const Request& req) { return req; }

// `call` comes by value with its provider, model, reference and fallback fields filled in; those
// pass through unchanged.
ModelCall successfulModelCall(ModelCall call, const Response& resp) {
  call.Success = true;
  call.InputTokens = resp.InputTokens;
  call.OutputTokens = resp.OutputTokens;
  call.TokensUsed = resp.TokensUsed;
  return call;
}

// Attempts count from 1, and lower values are treated as 1. Before jitter the waits are 200, 400,
// 800 and 1600 ms, then 2 s from attempt 5 on.
nanoseconds backoffDelay(int attempt, const base::Clock& clock) {
  if (attempt < 1) attempt = 1;
  constexpr nanoseconds kCap = std::chrono::seconds(2);
  nanoseconds wait = milliseconds(200);
  // Stopping at the cap also keeps a very large attempt number from overflowing the duration.
  for (int i = 1; i < attempt && wait < kCap; ++i) wait *= 2;
  if (wait > kCap) wait = kCap;
  int64_t jitter_ms = base::UnixNano(clock.Now()) % 100;
  // The remainder takes the sign of the time, so a clock set before 1970 can give -30, which
  // becomes 70. The jitter is thus 0 to 99 ms.
  if (jitter_ms < 0) jitter_ms += 100;
  return wait + milliseconds(jitter_ms);
}

std::optional<nanoseconds> retryWait(const Context& ctx, const Error& err, int attempt, const base::Clock& clock) {
  const nanoseconds backoff = backoffDelay(attempt, clock);
  const std::optional<std::chrono::seconds> asked = RetryAfterOf(err);
  if (!asked) return backoff;
  if (*asked > kMaxRetryAfterWait) return std::nullopt;
  // The deadline is compared with the context's own clock; `clock` serves the jitter alone. A wait
  // that would end exactly at the deadline is refused too, as no time would be left for the call.
  if (auto deadline = ctx.Deadline(); deadline && Context::Clock::now() + *asked >= *deadline) return std::nullopt;
  // Sooner than the server said would only be refused again.
  return std::max(backoff, nanoseconds(*asked));
}

Status sleepWithContext(const Context& ctx, nanoseconds wait) {
  // A false result means the context ended first, and only then is its error read.
  if (ctx.SleepFor(wait)) return Ok();
  return ctx.Err();
}

// ---- the manager ----

ModelManager::ModelManager(std::string primary, std::vector<std::string> fallbacks)
    : primary_(std::move(primary)), fallbacks_(std::move(fallbacks)) {}

ModelManagerPtr NewModelManager(std::string primary, std::vector<std::string> fallbacks) {
  return std::make_shared<ModelManager>(std::move(primary), std::move(fallbacks));
}

void ModelManager::RegisterProvider(ProviderPtr provider) {
  if (!provider) return;
  // The name has to be fetched before the pointer is moved into the table.
  std::string name = provider->Name();
  providers_[std::move(name)] = std::move(provider);
}

// `name` is what stands before the first "/" in a model reference. It lets several back-ends of
// one kind be registered side by side.
void ModelManager::RegisterProviderAs(std::string name, ProviderPtr provider) {
  if (!provider) return;
  providers_[std::move(name)] = std::move(provider);
}

void ModelManager::SetProviderCapabilities(std::string_view provider_name, ProviderCapabilityRules rules) {
  std::string key = TrimLower(provider_name);
  if (key.empty()) return;
  ProviderCapabilityRules stored;
  stored.DefaultModel = TrimLower(rules.DefaultModel);
  // Keys that differ only in case or outer blanks fall together here, and the one later in the
  // map's order wins.
  for (auto& [model, caps] : rules.Models) stored.Models[TrimLower(model)] = caps;
  // Replaces the provider's earlier rules as a whole; nothing is merged.
  capabilityRules_[std::move(key)] = std::move(stored);
}

// The order is the order of trial. With request "a/x", primary "b/y" and fallbacks "a/x" and "c/z"
// the result is a/x, b/y, c/z. A blank request model puts the primary first, so its answer does
// not count as a fallback.
std::vector<std::string> ModelManager::candidateModels(std::string_view request_model) const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view ref) {
    std::string trimmed(base::TrimSpace(ref));
    if (trimmed.empty()) return;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) return;
    out.push_back(std::move(trimmed));
  };
  add(request_model);
  add(primary_);
  for (const std::string& f : fallbacks_) add(f);
  return out;
}

// Looks at the exact key, then prefix keys, then the default model's key, for one flag at a time.
// If "gpt-4o" sets just Tool and "gpt-*" sets Image, a question about images for gpt-4o passes the
// first and is answered by the second. When the second value is false, the first means nothing.
std::pair<bool, bool> ModelManager::resolveCapability(std::string_view provider_name,
                                                      std::string_view model_name,
                                                      CapabilityFlag flag) const {
  auto it = capabilityRules_.find(TrimLower(provider_name));
  if (it == capabilityRules_.end()) return {false, false};
  const ProviderCapabilityRules& rules = it->second;
  std::string model = TrimLower(model_name);

  if (auto exact = rules.Models.find(model); exact != rules.Models.end()) {
    if (const auto& v = FlagOf(exact->second, flag)) return {*v, true};
  }
  // Of several matching prefix keys the longest decides, so the choice does not depend on
  // the table's order.
  const std::optional<bool>* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, caps] : rules.Models) {
    if (key.empty() || key.back() != '*') continue;
    std::string_view prefix(key.data(), key.size() - 1);
    if (!model.starts_with(prefix)) continue;
    const auto& v = FlagOf(caps, flag);
    // A longer prefix that leaves this flag unset must not hide a shorter one that sets it.
    if (!v) continue;
    // The null test lets a lone "*" win, whose prefix length of 0 is not greater than the starting
    // value.
    if (best == nullptr || prefix.size() > best_len) {
      best = &v;
      best_len = prefix.size();
    }
  }
  if (best != nullptr) return {**best, true};

  if (!rules.DefaultModel.empty()) {
    if (auto def = rules.Models.find(rules.DefaultModel); def != rules.Models.end()) {
      if (const auto& v = FlagOf(def->second, flag)) return {*v, true};
    }
  }
  return {false, false};
}

bool ModelManager::providerSupportsImages(std::string_view provider_name, std::string_view model_name) const {
  auto [value, decided] = resolveCapability(provider_name, model_name, CapabilityFlag::kImage);
  if (decided) return value;
  // Other providers are assumed to take images; if one refuses them, tryCandidate strips them and
  // sends again. For "openai" a model outside the list below loses its images before the first
  // call.
  if (TrimLower(provider_name) != "openai") return true;
  return ContainsAny(TrimLower(model_name), {"gpt-4o", "gpt-4.1", "gpt-4.5", "o1", "vision"});
}

bool ModelManager::providerSupportsTools(std::string_view provider_name, std::string_view model_name) const {
  auto [value, decided] = resolveCapability(provider_name, model_name, CapabilityFlag::kTool);
  return decided ? value : true;
}

bool ModelManager::providerSupportsStream(std::string_view provider_name, std::string_view model_name) const {
  auto [value, decided] = resolveCapability(provider_name, model_name, CapabilityFlag::kStream);
  return decided ? value : true;
}

// kAnswered fills `response`. kGaveUp lets the next candidate try, while kAbort ends the whole
// request; both carry the reason in `error`.
struct ModelManager::CandidateResult {
  enum class Outcome { kAnswered, kGaveUp, kAbort } outcome = Outcome::kGaveUp;
  Response response;
  Error error;
};

// `on_delta` is null for a blocking call, and for a stream it may point to an empty callback, so
// both are tested before use. `candidate_no` counts from 1.
ModelManager::CandidateResult ModelManager::tryCandidate(const Context& ctx, const Request& req,
                                                         const ModelRef& ref, Provider& provider,
                                                         int candidate_no, bool is_stream,
                                                         const StreamCallback* on_delta) const {
  using Outcome = CandidateResult::Outcome;
  Request copy = cloneRequest(req);
  copy.Model = ref.Model;

  const ModeTexts* texts = is_stream ? &kStreamTexts : &kBlockingTexts;
  if (!providerSupportsTools(ref.Provider, ref.Model) && !copy.Tools.empty()) {
    copy.Tools.clear();
    log::Info().Str("provider", ref.Provider).Str("model", ref.Model).Msg(texts->preflight_tools);
  }
  if (HasImageParts(copy.Messages) && !providerSupportsImages(ref.Provider, ref.Model)) {
    copy.Messages = StripNonTextParts(copy.Messages);
    log::Info().Str("provider", ref.Provider).Str("model", ref.Model).Msg(texts->preflight_images);
  }
  const bool real_stream = is_stream && providerSupportsStream(ref.Provider, ref.Model);
  // A model that cannot stream is asked with a blocking call, and its answer is replayed as deltas
  // below.
  if (is_stream && !real_stream) texts = &kStreamCompatTexts;

  bool image_downgraded = false;
  bool tools_downgraded = false;
  CandidateResult result;
  // At most three calls per candidate. A resend after a downgrade uses up one of them, though it
  // waits for nothing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool emitted = false;
    Result<Response> resp;
    if (real_stream) {
      StreamCallback wrapper;
      // With an empty callback the wrapper stays empty and `emitted` false: nobody has seen
      // partial output, so a failed stream may still be retried.
      if (on_delta != nullptr && *on_delta) {
        wrapper = [&emitted, on_delta](const StreamDelta& d) {
          // A delta without content or tool calls shows the user nothing and does not rule out a
          // retry.
          if (!d.Content.empty() || d.ToolCallStarted || !d.ToolCalls.empty()) emitted = true;
          (*on_delta)(d);
        };
      }
      resp = provider.CallStream(ctx, copy, wrapper);
    } else {
      resp = provider.Call(ctx, copy);
    }

    if (resp) {
      if (candidate_no > 1 && !texts->fallback_success.empty()) {
        log::Info().Str("provider", ref.Provider).Int("attempt", candidate_no).Int("providerRetry", attempt)
            .Msg(texts->fallback_success);
      }
      if (is_stream && !real_stream && on_delta != nullptr && *on_delta) {
        // Empty content sends no delta of its own, but the closing delta with the tool calls and
        // Done is sent in any case.
        if (!resp->Content.empty()) {
          StreamDelta content;
          content.Content = resp->Content;
          (*on_delta)(content);
        }
        StreamDelta done;
        // Copied, not moved, because the same response is returned to the caller afterwards.
        done.ToolCalls = resp->ToolCalls;
        done.Done = true;
        (*on_delta)(done);
      }
      result.outcome = Outcome::kAnswered;
      result.response = std::move(*resp);
      return result;
    }

    const Error& err = resp.error();
    // `err` refers into this attempt's response; the copy outlives the loop and becomes the reason
    // if the candidate gives up.
    result.error = err;
    ErrorClass cls = classifyProviderError(err);
    {
      log::Event ev = log::Warn();
      ev.Str("provider", ref.Provider).Int("attempt", candidate_no).Int("providerRetry", attempt)
          .Str("errorClass", cls.Class).Bool("retriable", cls.Retryable).Err(err);
      if (texts->logs_emitted) ev.Bool("streamEmitted", emitted);
      ev.Msg(texts->failed);
    }
    // A call the caller cancelled failed because of that: another attempt or another model
    // would only run after the user stopped the turn.
    if (Status live = ctx.Err(); !live) {
      result.outcome = Outcome::kAbort;
      result.error = live.error();
      return result;
    }
    // The callback has already received part of an answer. A retry or another model would add a
    // second answer after it, so the whole request ends here.
    if (emitted) {
      result.outcome = Outcome::kAbort;
      result.error = wrap(err, "stream failed after partial emission");
      return result;
    }

    std::string lower_err = base::ToLower(err.text());
    // Both downgrades must come before the retryable test, since bad_request is not retryable and
    // would end the candidate there.
    if (shouldDowngradeImageInput(image_downgraded, cls, copy, lower_err)) {
      image_downgraded = true;
      copy.Messages = StripNonTextParts(copy.Messages);
      log::Info().Str("provider", ref.Provider).Int("attempt", candidate_no).Int("providerRetry", attempt)
          .Msg(texts->image_downgrade);
      continue;
    }
    if (shouldDowngradeToolInput(tools_downgraded, cls, copy, lower_err)) {
      tools_downgraded = true;
      copy.Tools.clear();
      log::Info().Str("provider", ref.Provider).Str("model", ref.Model).Int("attempt", candidate_no)
          .Int("providerRetry", attempt).Msg(texts->tool_downgrade);
      continue;
    }
    // After the third call there is nothing left to wait for.
    if (!cls.Retryable || attempt == 2) break;

    // `attempt` counts from 0 and the back-off from 1, so the first failure waits about 200 ms and
    // the second about 400 ms.
    std::optional<nanoseconds> next = retryWait(ctx, err, attempt + 1, *clock_);
    if (!next) {
      log::Warn().Str("provider", ref.Provider).Int("attempt", candidate_no).Int("providerRetry", attempt)
          .Msg("provider asked for a longer wait than this request allows; not retried");
      // Leads to kGaveUp, not kAbort: another provider may answer at once.
      break;
    }
    const nanoseconds wait = *next;
    log::Info().Str("provider", ref.Provider)
        .Dur("backoff", std::chrono::duration<double, std::milli>(wait).count())
        .Int("providerRetry", attempt + 1).Str("errorClass", cls.Class).Msg(texts->backoff);
    if (Status slept = sleep_(ctx, wait); !slept) {
      result.outcome = Outcome::kAbort;
      result.error = slept.error();
      return result;
    }
  }
  result.outcome = Outcome::kGaveUp;
  return result;
}

// A null `on_delta` selects the blocking form. Each candidate that fails without aborting leaves
// an unsuccessful entry in `calls`, which the answering one passes on in its response.
Result<Response> ModelManager::callWithFallback(const Context& ctx, Request& req,
                                                const StreamCallback* on_delta) const {
  using Outcome = CandidateResult::Outcome;
  const bool is_stream = on_delta != nullptr;
  req.Messages = NormalizeMessages(req.Messages);

  std::vector<std::string> candidates = candidateModels(req.Model);
  std::vector<ModelCall> calls;
  std::optional<Error> last_err;
  std::optional<Error> first_err;  // why the first choice failed, for the answering fallback
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    ModelRef ref = parseModelRef(candidate);
    ModelCall call;
    call.Provider = ref.Provider;
    call.Model = ref.Model;
    call.Ref = candidate;
    call.Fallback = i > 0;

    auto it = providers_.find(ref.Provider);
    if (it == providers_.end() || !it->second) {
      last_err = Error(fmt::format("provider {} not found", ref.Provider), ErrorKind::kNotExist);
      // A provider missing from the table counts as a reason for falling back like a failed call
      // does.
      if (!first_err) first_err = last_err;
      calls.push_back(std::move(call));
      continue;
    }

    CandidateResult r = tryCandidate(ctx, req, ref, *it->second, static_cast<int>(i) + 1, is_stream, on_delta);
    if (r.outcome == Outcome::kAnswered) {
      // The full reference, such as "backup/qwen3", replaces whatever model name the back-end
      // filled in.
      r.response.Model = candidate;
      if (i > 0 && first_err) {
        call.FallbackFrom = candidates[0];
        call.FallbackReason = first_err->text();
      }
      calls.push_back(successfulModelCall(std::move(call), r.response));
      r.response.ModelCalls = std::move(calls);
      return std::move(r.response);
    }
    // The error is passed on as it is, without the "providers exhausted" wrapping.
    if (r.outcome == Outcome::kAbort) return std::unexpected(std::move(r.error));
    last_err = std::move(r.error);
    if (!first_err) first_err = last_err;
    calls.push_back(std::move(call));
  }
  // With no candidate there is no cause to wrap.
  Error cause = last_err ? *last_err : Error("<nil>");
  return Wrap(cause, "all {} providers exhausted, last error", candidates.size());
}

Result<Response> ModelManager::CallWithFallback(const Context& ctx, Request& req) const {
  return callWithFallback(ctx, req, nullptr);
}

// Passing the address, even of an empty callback, is what selects the streaming form.
Result<Response> ModelManager::CallStreamWithFallback(const Context& ctx, Request& req,
                                                      const StreamCallback& on_delta) const {
  return callWithFallback(ctx, req, &on_delta);
}

}  // namespace kelvanto::models
