/*
 * Sends one prompt to a language model and returns its trimmed text, model name and token count,
 * either through the model manager or through a single endpoint's provider. Both clients go
 * through the same steps: take the shared lock if one was given, log the start, make the call,
 * then log either failure or completion. The lock stays held until Generate returns, so clients
 * sharing one lock run their calls one at a time. Each call's records are built from one CallLog,
 * which keeps their fields alike.
 */
#include "literature/llm_clients.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "models/manager.h"
#include "models/markup.h"
#include "models/openai.h"

namespace kelvanto::literature {

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A missing key gives an empty string, so the log field is still written, only blank.
std::string Meta(const treeindex::LLMRequest& req, const char* key) {
  auto it = req.metadata.find(key);
  return it == req.metadata.end() ? std::string() : it->second;
}

// The fields every record of one call shares; the endpoint client adds its address and
// stream flag where its records carry them.
struct CallLog {
  std::string adapter, baseURL, model;
  bool stream = false;
  bool endpoint = false;
  // A reference, so a CallLog must not outlive the request passed to Generate.
  const treeindex::LLMRequest& req;

  // The address and stream flag appear only if the client is an endpoint and the caller asks for
  // them; the manager's records carry neither, whatever the flags.
  log::Event Head(log::Event e, bool with_base, bool with_stream) const {
    e.Str("adapter", adapter);
    if (endpoint && with_base) e.Str("baseURL", base::RedactURL(baseURL));
    e.Str("model", model);
    if (endpoint && with_stream) e.Bool("stream", stream);
    return e;
  }
  log::Event Labels(log::Event e, bool task_id) const {
    if (task_id) e.Str("taskID", Meta(req, "taskID"));
    e.Str("stage", Meta(req, "stage")).Str("file", Meta(req, "file"));
    return e;
  }
  void Queued() const { Labels(Head(log::Info(), true, true), true).Msg("literature llm call queued"); }
  void Acquired(double wait_ms) const {
    Labels(Head(log::Info(), true, true), true).Dur("queueWait", wait_ms).Msg("literature llm call lock acquired");
  }
  // Logs the prompt's size in runes, never its text; the text goes only to Prompt.
  void Start() const {
    Labels(Head(log::Info(), true, true), false)
        .Int("promptRunes", static_cast<int64_t>(base::RuneCount(req.prompt)))
        .Int("maxTokens", req.maxTokens)
        .Any("temperature", req.temperature)
        .Msg("literature llm call start");
  }
  // Whole papers, notes and selections: kept out of the daily file unless debugging.
  void Prompt() const {
    // Tested first, so that without debug logging no metadata is serialised and no prompt is
    // counted or copied.
    if (!log::Enabled(log::Level::kDebug)) return;
    log::Debug()
        .Str("adapter", adapter)
        .Str("baseURL", base::RedactURL(baseURL))
        .Str("model", model)
        .Bool("stream", stream)
        .Str("taskID", Meta(req, "taskID"))
        .Str("task", Meta(req, "task"))
        .Str("stage", Meta(req, "stage"))
        .Str("file", Meta(req, "file"))
        .Str("metadata", literatureLLMMetadataJSON(req.metadata))
        .Int("systemPromptRunes", static_cast<int64_t>(base::RuneCount(req.systemPrompt)))
        .Int("promptRunes", static_cast<int64_t>(base::RuneCount(req.prompt)))
        .Int("maxTokens", req.maxTokens)
        .Any("temperature", req.temperature)
        .Str("systemPrompt", req.systemPrompt)
        .Str("prompt", req.prompt)
        .Msg("literature llm prompt payload");
  }
};

struct StreamCounters {
  int64_t chunks = 0, bytes = 0, runes = 0;
};

log::Event Counters(log::Event e, const StreamCounters& c) {
  e.Int("streamChunks", c.chunks).Int("streamBytes", c.bytes).Int("streamRunes", c.runes);
  return e;
}

// Holds the shared lock for one call, logging the wait; released on every way out.
class LockHold {
 public:
  // A null lock means calls are not serialised: the hold is empty and neither queue record is
  // written. If the wait fails, the error goes back to the caller after "queued" was logged but
  // with no "acquired" record, and nothing is held.
  static Result<LockHold> Take(const Context& ctx, const std::shared_ptr<LLMCallLock>& lock, const CallLog& log) {
    if (!lock) return LockHold(nullptr);
    log.Queued();
    const auto start = Clock::now();
    KV_TRY(lock->Acquire(ctx));
    log.Acquired(MillisSince(start));
    return LockHold(lock.get());
  }
  // The moved-from hold is left null, so its destructor does nothing and the lock is released
  // exactly once.
  LockHold(LockHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  LockHold& operator=(LockHold&&) = delete;
  ~LockHold() {
    if (lock_) lock_->Release();
  }

 private:
  explicit LockHold(LLMCallLock* lock) : lock_(lock) {}
  LLMCallLock* lock_;
};

// The whole prompt travels as a single user message; the system prompt has its own field.
models::Request ModelRequest(const treeindex::LLMRequest& req, std::string model) {
  models::Request r;
  r.SystemPrompt = req.systemPrompt;
  r.Model = std::move(model);
  r.Temperature = req.temperature;
  r.MaxTokens = req.maxTokens;
  models::Message user;
  user.Role = "user";
  user.Content = req.prompt;
  r.Messages.push_back(std::move(user));
  return r;
}

// Markup blocks are stripped before trimming, so blank space left around a removed block goes too.
treeindex::LLMResponse FromModel(const models::Response& resp) {
  return {.text = std::string(base::TrimSpace(models::stripDsmlBlocks(resp.Content))),
          .model = resp.Model,
          .tokensUsed = resp.TokensUsed};
}

}  // namespace

// Waits until the lock is free, the context is stopped or its deadline passes. The mutex guards
// only the flag and is not held during the model call; held_ is what marks the lock as taken.
Status LLMCallLock::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  const std::stop_token token = ctx.StopToken();
  auto free = [this] { return !held_; };
  bool got = false;
  if (auto deadline = ctx.Deadline()) {
    // Both waits return the predicate's final value, so a lock that is free is taken even if the
    // context has already ended.
    got = cv_.wait_until(lock, token, *deadline, free);
  } else {
    got = cv_.wait(lock, token, free);
  }
  if (!got) {
    Status err = ctx.Err();
    // The wait gave up, so success must not be returned even if the context reports no error of
    // its own; the caller would then release a lock it never took.
    if (err) return ErrKind(ErrorKind::kCanceled, "context canceled");
    return err;
  }
  held_ = true;
  return Ok();
}

void LLMCallLock::Release() {
  {
    std::lock_guard lock(mu_);
    // Changed under the mutex, so a waiter cannot test the old value and then fall asleep past the
    // notification.
    held_ = false;
  }
  // Every waiter checks again: one whose context ended leaves, the next takes the lock.
  cv_.notify_all();
}

std::string literatureLLMMetadataJSON(const std::map<std::string, std::string>& metadata) {
  if (metadata.empty()) return "{}";
  base::Json j = base::Json::object();
  for (const auto& [k, v] : metadata) j[k] = v;  // std::map iterates in sorted order
  return base::DumpJson(j);
}

Result<treeindex::LLMResponse> ModelManagerLLMClient::Generate(const Context& ctx, const treeindex::LLMRequest& req) {
  // Asked for on every call, and the shared pointer keeps this manager alive until the call ends.
  std::shared_ptr<models::ModelManager> manager = models_ ? models_() : nullptr;
  if (!manager) return Err("model manager is not ready");
  const CallLog log{.adapter = "ModelManager", .baseURL = "", .model = req.model, .stream = false,
                    .endpoint = false, .req = req};
  // Must stay a named local: its destructor releases the lock on each return below.
  auto hold = KV_TRY(LockHold::Take(ctx, lock_, log));
  log.Start();
  log.Prompt();
  // Taken after the lock, so the logged duration leaves out the queue wait, which has its own
  // record.
  const auto start = Clock::now();
  models::Request mreq = ModelRequest(req, req.model);
  auto resp = manager->CallWithFallback(ctx, mreq);
  if (!resp) {
    log.Labels(log.Head(log::Warn(), false, false), false)
        .Dur("duration", MillisSince(start))
        .Err(resp.error())
        .Msg("literature llm call failed");
    return std::unexpected(resp.error());
  }
  treeindex::LLMResponse out = FromModel(*resp);
  // Names the model reported in the response, while the earlier records name the one requested.
  log::Info()
      .Str("adapter", log.adapter)
      .Str("model", resp->Model)
      .Str("stage", Meta(req, "stage"))
      .Str("file", Meta(req, "file"))
      .Int("outputRunes", static_cast<int64_t>(base::RuneCount(out.text)))
      .Int("tokens", resp->TokensUsed)
      .Dur("duration", MillisSince(start))
      .Msg("literature llm call done");
  return out;
}

EndpointLLMClient::EndpointLLMClient(std::shared_ptr<models::OpenAIProvider> provider, Options opts)
    : provider_(std::move(provider)), opts_(std::move(opts)) {
  opts_.baseURL = std::string(base::TrimSpace(opts_.baseURL));
  opts_.model = std::string(base::TrimSpace(opts_.model));
  opts_.name = std::string(base::TrimSpace(opts_.name));
  // A blank name would leave the adapter field of the log records empty.
  if (opts_.name.empty()) opts_.name = "OpenAIProvider";
}

Result<treeindex::LLMResponse> EndpointLLMClient::Generate(const Context& ctx, const treeindex::LLMRequest& req) {
  if (!provider_) return Err("treeindex llm provider is not ready");
  // A request model of only spaces counts as absent and gives way to the configured one.
  std::string model(base::TrimSpace(req.model));
  if (model.empty()) model = opts_.model;
  const CallLog log{.adapter = opts_.name, .baseURL = opts_.baseURL, .model = model, .stream = opts_.stream,
                    .endpoint = true, .req = req};
  auto hold = KV_TRY(LockHold::Take(ctx, opts_.lock, log));
  log.Start();
  log.Prompt();
  const auto start = Clock::now();
  StreamCounters counters;
  models::StreamCallback on_delta;
  if (opts_.stream) {
    // Captures the counters, log and start time by reference, so it is valid only while this call
    // runs.
    on_delta = [&](const models::StreamDelta& d) {
      // Empty deltas are not counted, so the first-chunk time measures the first real text.
      if (d.Content.empty()) return;
      ++counters.chunks;
      const auto runes = static_cast<int64_t>(base::RuneCount(d.Content));
      counters.bytes += static_cast<int64_t>(d.Content.size());
      counters.runes += runes;
      if (counters.chunks == 1) {
        log.Labels(log.Head(log::Info(), true, false), false)
            .Int("chunkBytes", static_cast<int64_t>(d.Content.size()))
            .Int("chunkRunes", runes)
            .Dur("timeToFirstChunk", MillisSince(start))
            .Msg("literature llm stream first chunk");
      }
      // An answer of 120 chunks logs its first chunk, then progress at 50 and 100; the closing
      // record has the full totals.
      if (counters.chunks % 50 == 0) {
        log.Labels(log.Head(log::Info(), false, false), false)
            .Int("chunks", counters.chunks)
            .Int("streamBytes", counters.bytes)
            .Int("streamRunes", counters.runes)
            .Dur("elapsed", MillisSince(start))
            .Msg("literature llm stream progress");
      }
    };
  }
  // The provider's time-out bounds the whole call, a long streamed answer included.
  const Context call_ctx = ctx.WithTimeout(provider_->timeout());
  // The time-out starts after the lock is won, so queueing does not use it up. Without streaming,
  // on_delta is empty.
  auto resp = provider_->generate(call_ctx, ModelRequest(req, model), opts_.stream, on_delta);
  if (!resp) {
    // The counters show how much text had arrived before the failure; they are zero when not
    // streaming.
    Counters(log.Labels(log.Head(log::Warn(), true, true), false), counters)
        .Dur("duration", MillisSince(start))
        .Err(resp.error())
        .Msg("literature llm call failed");
    return std::unexpected(resp.error());
  }
  treeindex::LLMResponse out = FromModel(*resp);
  log::Event done = log::Info();
  done.Str("adapter", opts_.name).Str("baseURL", base::RedactURL(opts_.baseURL)).Str("model", resp->Model).Bool("stream", opts_.stream);
  Counters(std::move(done), counters)
      .Str("stage", Meta(req, "stage"))
      .Str("file", Meta(req, "file"))
      .Int("outputRunes", static_cast<int64_t>(base::RuneCount(out.text)))
      .Int("tokens", resp->TokensUsed)
      .Dur("duration", MillisSince(start))
      .Msg("literature llm call done");
  return out;
}

}  // namespace kelvanto::literature
