/*
 * Keeps a server-sent event stream from the cloud open on a background thread and passes its
 * events to the page through deps.emit. Start launches the thread, which makes one Attempt after
 * another with a growing delay until its context is cancelled. An Attempt sorts the response by
 * its head, feeds stream bytes through NotificationParser and turns the ending into a Status,
 * renewing the token where the cloud refused it. mu_ guards the cancel function and the list of
 * readers; Stop only cancels, and threads are joined in a later Start or in the destructor.
 */
#include "cloud/notification_stream.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/core.h"
#include "cloud/envelope.h"
#include "httpclient/client.h"
#include "httpclient/sse.h"

namespace kelvanto::cloud {

// Gives 0, 10 and 20 seconds for n = 0, 1 and 2, then 30 for every later n.
std::chrono::seconds NotificationRetryDelay(int n) {
  return n + 1 <= 3 ? std::chrono::seconds(10 * n) : std::chrono::seconds(30);
}

// ---- the line rules ----

struct NotificationParser::Impl {
  explicit Impl(size_t max) : lines(max) {}
  httpclient::LineSplitter lines;
  std::string type = "message";
  std::vector<std::string> data;

  // Joins the data lines with "\n" and none at the end, so "a" and "b" give "a\nb". Type and data
  // are then reset so the next event doesn't inherit them.
  void Dispatch(const ItemFunc& on_item) {
    Item item{type, ""};
    for (size_t i = 0; i < data.size(); ++i) {
      if (i) item.data += '\n';
      item.data += data[i];
    }
    on_item(item);
    type = "message";
    data.clear();
  }

  Status Line(std::string_view line, const ItemFunc& on_item) {
    if (line.empty()) {
      // A blank line ends an event, but one without data lines is not passed on.
      if (!data.empty()) Dispatch(on_item);
      return Ok();
    }
    if (line.starts_with(":")) return Ok();
    if (line.starts_with("event:")) {
      type = std::string(base::TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      // An empty "data:" line still adds an empty string, so it counts as data and the event is
      // sent.
      data.emplace_back(base::TrimSpace(line.substr(5)));
    }
    return Ok();
  }
};

NotificationParser::NotificationParser(size_t max_line) : impl_(std::make_unique<Impl>(max_line)) {}
NotificationParser::~NotificationParser() = default;

Status NotificationParser::Feed(std::string_view chunk, const ItemFunc& on_item) {
  return impl_->lines.Feed(chunk, [&](std::string_view line) { return impl_->Line(line, on_item); });
}

Status NotificationParser::Finish(const ItemFunc& on_item) {
  // A last line without a line end must go through Line first, as it may add data to the event
  // dispatched next.
  KV_TRY(impl_->lines.Finish([&](std::string_view line) { return impl_->Line(line, on_item); }));
  if (!impl_->data.empty()) impl_->Dispatch(on_item);
  return Ok();
}

// ---- the reader ----

namespace {

constexpr size_t kErrorBodyMax = 4096;

// Changes ASCII letters only, independent of the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The thread is declared last and so joined first, while the flag it sets still exists.
struct NotificationStream::Reader {
  std::atomic<bool> done{false};
  std::jthread thread;
};

namespace {

class Attempt {
 public:
  Attempt(const NotificationStreamDeps& deps, const Context& ctx) : deps_(deps), ctx_(ctx) {}

  Status Run() {
    Core& core = *deps_.core;
    // Read once, so that a renewal names the very token this attempt was refused with.
    const std::string token = core.currentAccessToken();
    if (token.empty()) return Err("not logged in");
    httpclient::ClientOptions opts;
    opts.connect_timeout = std::chrono::milliseconds(0);
    opts.no_proxy = true;
    httpclient::Client http = httpclient::NewNoKeepAliveTransport(opts);
    httpclient::Request req;
    req.method = "GET";
    req.url = core.cloudURL("/api/v1/notifications/stream");
    req.SetHeader("Accept", "text/event-stream");
    req.SetHeader("Authorization", "Bearer " + token);
    req.SetHeader("Cache-Control", "no-cache");

    // An error from either callback ends the transfer, so head can hold our own "stop"; Finish
    // therefore goes by mode_ before it looks at head.
    auto head = http.Stream(
        ctx_, req, [&](const httpclient::Response& h) { return OnHead(h); },
        [&](std::string_view chunk) { return OnChunk(chunk); });
    Status result = Finish(head, token);
    // Sent only after a matching "connected", and after Finish has emitted any last event.
    if (accepted_) deps_.emit("notification:disconnected", nullptr);
    return result;
  }

 private:
  enum class Mode { kNone, kUnauthorized, kStatus, kContentType, kStream };

  Status OnHead(const httpclient::Response& h) {
    status_ = h.status;
    reason_ = h.reason;
    if (h.status == 401) {
      mode_ = Mode::kUnauthorized;
      return Err("stop");  // nothing of the body is needed
    }
    if (!h.ok()) {
      mode_ = Mode::kStatus;
      // Going on lets OnChunk collect the body for the error text.
      return Ok();
    }
    content_type_ = Lower(h.Header("Content-Type").value_or(""));
    if (content_type_.find("text/event-stream") == std::string::npos) {
      mode_ = Mode::kContentType;
      return Ok();
    }
    mode_ = Mode::kStream;
    accepted_ = true;
    log::Info().Msg("notification stream connected");
    deps_.emit("notification:connected", nullptr);
    return Ok();
  }

  Status OnChunk(std::string_view chunk) {
    if (mode_ == Mode::kStream) return parser_.Feed(chunk, [&](const auto& item) { Emit(item); });
    // Adds only what still fits: with 4000 bytes held, at most 96 more. The inner min keeps the
    // unsigned subtraction from wrapping.
    body_.append(chunk.substr(0, kErrorBodyMax - std::min(kErrorBodyMax, body_.size())));
    if (body_.size() >= kErrorBodyMax) return Err("stop");
    return Ok();
  }

  // Allows kNotificationBurst events in a window that opens with the first one. When the burst is
  // used up early, it sleeps for the rest of the window: 400 ms in, that is the window less 400
  // ms. The sleep blocks the reading thread, so events are delayed, not dropped, unless the
  // context is cancelled.
  void Emit(const NotificationParser::Item& item) {
    if (sent_ == 0) {
      window_ = Now();
    } else if (sent_ >= kNotificationBurst) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - window_);
      if (elapsed < kNotificationWindow) {
        const auto rest = kNotificationWindow - elapsed;
        const bool paused = deps_.pause ? deps_.pause(ctx_, rest) : ctx_.SleepFor(rest);
        if (!paused) return;  // stopped: nothing more goes to the page
      }
      window_ = Now();
      sent_ = 0;
    }
    ++sent_;
    deps_.emit("notification:event", base::Json{{"type", item.type}, {"data", item.data}});
  }

  std::chrono::steady_clock::time_point Now() const {
    return deps_.now ? deps_.now() : std::chrono::steady_clock::now();
  }

  // Returns an error even when the refresh succeeds: this connection is over, and the retry loop
  // opens the next one with the new token.
  Status Renew(std::string_view stale, std::string_view done_text) {
    KV_TRY(deps_.core->refreshCurrentCloudToken(ctx_, stale));
    return Err("{}", done_text);
  }

  Status Finish(const Result<httpclient::Response>& head, std::string_view token) {
    switch (mode_) {
      case Mode::kNone:
        return head ? Status(Ok()) : Status(std::unexpected(head.error()));
      case Mode::kUnauthorized:
        return Renew(token, "notification stream unauthorized; refreshed token");
      case Mode::kStatus:
        if (ctx_.Done()) return ctx_.Err();
        return Err("notification stream status {}: {}", StatusLine(status_, reason_), base::TrimSpace(body_));
      case Mode::kContentType: {
        if (ctx_.Done()) return ctx_.Err();
        // A reply that isn't a stream may be a cloud envelope, whose error can mean a refused
        // token despite a successful HTTP status.
        auto env = normalizeCloudResponse(base::TrimSpace(body_), status_);
        if (!env) {
          if (isCloudAuthTokenError(env.error())) return Renew(token, "notification stream token refreshed");
          return std::unexpected(env.error());
        }
        return Err("notification stream unexpected content-type {}: {}", base::Quote(content_type_),
                   base::TrimSpace(body_));
      }
      case Mode::kStream:
        // After a broken transfer the half-received event is discarded; only a clean end flushes
        // it.
        if (!head) return std::unexpected(head.error());
        return parser_.Finish([&](const auto& item) { Emit(item); });
    }
    return Ok();
  }

  const NotificationStreamDeps& deps_;
  const Context& ctx_;
  Mode mode_ = Mode::kNone;
  int status_ = 0;
  std::string reason_;
  std::string content_type_;
  std::string body_;
  bool accepted_ = false;
  NotificationParser parser_;
  size_t sent_ = 0;  // events emitted since window_ began
  std::chrono::steady_clock::time_point window_{};
};

void RunNotificationStream(const NotificationStreamDeps& deps, const Context& ctx) {
  // A stream that ends without error is reopened as well, and n is not reset by a good connection.
  // Errors after cancellation are not reported.
  for (int n = 0; !ctx.Done(); ++n) {
    Status s = Attempt(deps, ctx).Run();
    if (!s && !ctx.Done()) {
      deps.emit("notification:error", base::Json{{"error", s.error().text()}});
      log::Warn().Err(s.error()).Msg("notification stream disconnected");
    }
    const auto delay = NotificationRetryDelay(n);
    const bool waited = deps.wait ? deps.wait(ctx, delay) : ctx.SleepFor(delay);
    if (!waited) break;
  }
}

}  // namespace

NotificationStream::NotificationStream(NotificationStreamDeps deps) : deps_(std::move(deps)) {}

NotificationStream::~NotificationStream() {
  Stop();
  std::vector<std::shared_ptr<Reader>> readers;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined outside it, so a callback on the reader thread that
    // takes mu_ can't deadlock with the join.
    readers.swap(readers_);
  }
  readers.clear();  // joins
}

Status NotificationStream::Start(const Context& parent) {
  // Without an address every attempt would fail and be retried for ever.
  if (base::IsBlank(deps_.core->Address())) return Err("cloud service address not configured");
  if (deps_.core->currentAccessToken().empty()) return Err("not logged in");
  // Comes after the checks, so a refused Start leaves a running stream alone.
  Stop();
  log::Info().Msg("notification stream starting");
  auto [ctx, cancel] = parent.WithCancel();
  auto reader = std::make_shared<Reader>();
  std::lock_guard lock(mu_);
  std::erase_if(readers_, [](const auto& r) { return r->done.load(); });  // finished: joined here
  cancel_ = cancel;
  // Copies deps and the context but takes a plain pointer to the reader: a shared_ptr would make
  // the reader own itself through its thread. The join on destruction keeps the pointer valid.
  reader->thread = std::jthread([deps = deps_, ctx = ctx, r = reader.get()] {
    RunNotificationStream(deps, ctx);
    r->done = true;
  });
  readers_.push_back(std::move(reader));
  return Ok();
}

// Swapping the function out makes a second call do nothing. It returns without waiting, so the
// thread may still be winding down.
void NotificationStream::Stop() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel.swap(cancel_);
  }
  if (!cancel) return;
  cancel();
  log::Info().Msg("notification stream stopped");
}

bool NotificationStream::Running() const {
  std::lock_guard lock(mu_);
  // True from Start to Stop, retry waits included; cancelling the parent context doesn't change
  // it.
  return static_cast<bool>(cancel_);
}

}  // namespace kelvanto::cloud
