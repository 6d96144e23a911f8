/*
 * Serves an event stream on GET and feeds it from a queue filled by POST replies and Push. The
 * mutex guards the queue and the stop flag, and one condition variable wakes both the stream and
 * held POSTs.
 */
#include "tests/support/classic_sse_server.h"

#include <utility>

namespace kelvanto::testing {

ClassicSSEServer::ClassicSSEServer()
    : http_([this](const RecordedRequest& req, ResponseWriter& w) {
        if (req.method == "GET") return Stream(w);
        const bool held = hold(req.body);
        if (!held) w.Respond(202, "");
        // Called without the lock, so the callback may itself call Push.
        std::string r = reply(req.body);
        std::unique_lock lock(mu_);
        if (!r.empty()) queue_.push_back(std::move(r));
        cv_.notify_all();
        if (!held) return;
        cv_.wait(lock, [&] { return stopped_; });
        lock.unlock();
        w.Respond(202, "");
      }) {}

ClassicSSEServer::~ClassicSSEServer() { Stop(); }

void ClassicSSEServer::Push(std::string item) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(item));
  cv_.notify_all();
}

void ClassicSSEServer::Stop() {
  {
    // The flag is set before the HTTP server stops, since waiting handlers return only once they
    // see it.
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  http_.Stop();
}

void ClassicSSEServer::Stream(ResponseWriter& w) {
  SseWriter sse(w);
  sse.Start();
  sse.Comment("hello");
  sse.Event("endpoint", endpoint);
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    std::string event = std::move(queue_.front());
    queue_.pop_front();
    // Released while writing, so a slow client does not block Push.
    lock.unlock();
    if (event == kEnd) return (void)sse.End();
    const bool ok = event.starts_with("RAW:") ? sse.Raw(event.substr(4)) : sse.Event("message", event);
    lock.lock();
    if (!ok) return;
  }
}

}  // namespace kelvanto::testing
