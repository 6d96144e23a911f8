/*
 * Passes usage records from callers through a bounded queue into a batch that is local to the loop
 * thread, then posts the batch as JSON. One mutex guards the queue, the token and the tick and
 * stop flags; the loop lets go of it during an upload, so callers can keep queuing while a request
 * is in flight. The ticker's callback just raises a flag and wakes the loop, so one reporter's
 * uploads never overlap. Shutdown raises the stop flag first, then ends the ticker, then joins the
 * loop.
 */
#include "cloud/token_reporter.h"

#include <stop_token>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/client.h"
#include "cloud/envelope.h"
#include "httpclient/client.h"

namespace kelvanto::cloud {

using base::Json;

void to_json(Json& j, const TokenRecord& r) {
  // The first five keys are written even when zero or empty, so a record with no prompt tokens
  // still carries "prompt_tokens":0.
  j = Json::object();
  j["provider"] = r.Provider;
  j["model"] = r.Model;
  j["prompt_tokens"] = r.PromptTokens;
  j["completion_tokens"] = r.CompletionTokens;
  j["total_tokens"] = r.TotalTokens;
  if (!r.SessionID.empty()) j["session_id"] = r.SessionID;
  if (!r.RequestType.empty()) j["request_type"] = r.RequestType;
  if (r.CallCount != 0) j["call_count"] = r.CallCount;
}

namespace {

class IntervalTicker final : public Ticker {
 public:
  explicit IntervalTicker(std::chrono::milliseconds interval) : interval_(interval) {}
  ~IntervalTicker() override { Stop(); }
  void Start(std::function<void()> fire) override {
    thread_ = std::jthread([this, fire = std::move(fire)](std::stop_token stop) {
      // The mutex and condition variable can be local because nothing notifies them: the wait ends
      // when the interval runs out or when the stop token wakes it, so Stop need not sit out the
      // interval.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!cv.wait_for(lock, stop, interval_, [] { return false; }) && !stop.stop_requested()) fire();
    });
  }
  void Stop() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      // Must not run on the ticker's own thread, that is from inside fire, since a thread cannot
      // join itself. After the join the thread is no longer joinable, so the destructor's Stop
      // does nothing more.
      thread_.join();
    }
  }

 private:
  std::chrono::milliseconds interval_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<Ticker> NewIntervalTicker(std::chrono::milliseconds interval) {
  return std::make_unique<IntervalTicker>(interval);
}

// The total is stored as given, not computed from prompt and completion.
TokenRecord FromUsage(std::string provider, std::string model, int64_t prompt, int64_t completion, int64_t total,
                      std::string session, std::string request_type, int64_t calls) {
  return TokenRecord{std::move(provider), std::move(model), prompt, completion, total, std::move(session),
                     std::move(request_type), calls};
}

TokenReporter::TokenReporter(TokenReporterOptions o)
    : buffer_(o.buffer > 0 ? o.buffer : kReporterBuffer),
      batch_(o.batch > 0 ? o.batch : kReporterBatch),
      ticker_(std::move(o.ticker)),
      token_(std::move(o.token)) {
  std::string_view root = base::TrimSpace(o.api_root);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  apiRoot_ = std::string(root);
  if (!ticker_) ticker_ = NewIntervalTicker(o.interval > std::chrono::milliseconds::zero() ? o.interval : kReporterInterval);
  // Started in the body, when every member is built, because the loop uses the mutex and the queue
  // at once.
  loop_ = std::thread([this] { loop(); });
  ticker_->Start([this] {
    {
      std::lock_guard lock(mu_);
      // A flag, not a count: ticks that arrive during one upload collapse into one. Setting it
      // under the lock keeps it from slipping in between the loop's check and its sleep, where the
      // wake-up would be lost.
      tick_ = true;
    }
    cv_.notify_all();
  });
}

TokenReporter::~TokenReporter() { Stop(); }

void TokenReporter::Report(TokenRecord record) {
  {
    std::lock_guard lock(mu_);
    // The limit covers queued records alone; those already taken into the loop's batch do not
    // count.
    if (queue_.size() < buffer_) {
      queue_.push_back(std::move(record));
      cv_.notify_all();
      return;
    }
  }
  log::Debug().Str("model", record.Model).Msg("token reporter: buffer full, dropped");
}

void TokenReporter::UpdateToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void TokenReporter::RequestStop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void TokenReporter::Stop() {
  RequestStop();
  // A second caller arriving during the first Stop waits here until both threads have ended, so
  // the members can be destroyed after any Stop returns.
  std::call_once(joined_, [this] {
    ticker_->Stop();
    if (loop_.joinable()) loop_.join();
  });
}

void TokenReporter::loop() {
  std::vector<TokenRecord> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || tick_ || !queue_.empty(); });
    // Tested ahead of the queue, so records waiting at shutdown bypass the batch limit.
    if (stop_) {
      // Everything still held goes out as one request.
      while (!queue_.empty()) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      lock.unlock();
      if (!batch.empty()) flush(std::move(batch));
      return;
    }
    if (!queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (batch.size() >= batch_) {
        lock.unlock();
        // The unlock is required, as flush takes the same non-recursive mutex to copy the token.
        // The exchange leaves an empty batch for the next records.
        flush(std::exchange(batch, {}));
        lock.lock();
      }
      continue;  // records already queued are batched before a pending tick
    }
    // Reached only with an empty queue and no stop, so the wake-up was a tick.
    tick_ = false;
    if (!batch.empty()) {
      lock.unlock();
      flush(std::exchange(batch, {}));
      lock.lock();
    }
  }
}

void TokenReporter::flush(std::vector<TokenRecord> batch) {
  std::string token;
  {
    std::lock_guard lock(mu_);
    token = token_;
  }
  if (apiRoot_.empty() || token.empty()) return;
  const int64_t count = static_cast<int64_t>(batch.size());
  std::string body;
  try {
    body = base::DumpJson(Json{{"records", batch}});
  } catch (const std::exception& e) {
    log::Warn().Err(Error(e.what())).Msg("token reporter: marshal failed");
    return;
  }
  static const httpclient::Client client = LibraryHTTPClient();
  httpclient::Request req = httpclient::NewRequest("POST", apiRoot_ + "/token-usage/batch", std::move(body));
  req.SetHeader("Content-Type", "application/json");
  req.SetHeader("Authorization", "Bearer " + token);

  int status = 0;
  std::string reply;
  const Error enough("reply read limit reached", ErrorKind::kTooLarge);
  auto resp = client.Stream(
      Context::Background().WithTimeout(kUploadTimeout), req,
      [&](const httpclient::Response& head) {
        status = head.status;
        return Ok();
      },
      [&](std::string_view chunk) -> Status {
        // The subtraction cannot wrap, since the stream is ended as soon as the reply reaches the
        // limit. With 4000 bytes held, a 500-byte chunk adds 96 and ends it at 4096.
        reply.append(chunk.substr(0, kReplyReadLimit - reply.size()));
        if (reply.size() >= kReplyReadLimit) return std::unexpected(enough);
        return Ok();
      });
  // Ending the stream at the read limit also surfaces as an error. It is told apart by its text,
  // and once a status has arrived the shortened reply is judged like a whole one.
  if (!resp && !(status != 0 && resp.error().text() == enough.text())) {
    log::Warn().Err(resp.error()).Int("count", count).Msg("token reporter: upload failed");
    return;
  }
  if (auto judged = normalizeAPIResponse(reply, status); !judged) {
    log::Warn().Err(judged.error()).Int("count", count).Msg("token reporter: upload rejected");
    return;
  }
  if (status < 400) {
    log::Debug().Int("count", count).Msg("token reporter: batch uploaded");
  } else {
    log::Warn().Int("status", status).Int("count", count).Msg("token reporter: upload rejected");
  }
}

}  // namespace kelvanto::cloud
