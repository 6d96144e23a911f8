#pragma once
// Uploads the model token usage of chat turns to the cloud service in batches, from a loop
// thread of its own, so a turn never waits for the network.
//
//   auto r = cloud::NewTokenReporter({.api_root = APIRoot(addr), .token = access});
//   r->Report(record);   // from any turn's thread; never blocks, drops when the queue is full
//   r->Stop();           // uploads everything still held as one request, then returns
//
// The loop uploads a batch when it holds `batch` records, a non-empty batch at every tick,
// and at stop the batch plus everything queued as ONE request. Each upload is tried once
// (10 s); failures are logged and the records lost. Ticks come from a Ticker: the real one
// fires every interval, tests fire it by hand.
//
// Thread safety: Report, UpdateToken, RequestStop and Stop may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_fwd.h"

namespace kelvanto::cloud {

struct TokenRecord {
  std::string Provider;
  std::string Model;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  std::string SessionID;    // left out when empty
  std::string RequestType;  // left out when empty
  int64_t CallCount = 0;    // left out when 0
};
void to_json(base::Json& j, const TokenRecord& r);

// Fires the upload loop's ticks.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls `fire` at every tick until Stop; Stop returns once no call runs or will run.
  virtual void Start(std::function<void()> fire) = 0;
  virtual void Stop() = 0;
};
// A tick every interval, on a thread of its own.
std::unique_ptr<Ticker> NewIntervalTicker(std::chrono::milliseconds interval);

inline constexpr size_t kReporterBuffer = 256;
inline constexpr size_t kReporterBatch = 20;
inline constexpr std::chrono::seconds kReporterInterval{10};
inline constexpr std::chrono::seconds kUploadTimeout{10};
inline constexpr size_t kReplyReadLimit = 4096;

struct TokenReporterOptions {
  std::string api_root;  // trailing "/" removed
  std::string token;
  size_t buffer = 0;                     // 0: 256
  size_t batch = 0;                      // 0: 20
  std::chrono::milliseconds interval{0};  // 0: 10 s
  std::unique_ptr<Ticker> ticker;        // null: NewIntervalTicker(interval)
};

class TokenReporter {
 public:
  explicit TokenReporter(TokenReporterOptions options);  // the loop starts at once
  ~TokenReporter();                                       // Stop
  TokenReporter(const TokenReporter&) = delete;
  TokenReporter& operator=(const TokenReporter&) = delete;

  // Queues the record; when the queue is full the record is dropped (logged at debug level).
  void Report(TokenRecord record);
  void UpdateToken(std::string token);
  // Signals the loop to upload what it holds and end; returns at once.
  void RequestStop();
  // RequestStop, then waits for the loop's end, its final upload included. Later calls
  // return at once.
  void Stop();

 private:
  void loop();
  void flush(std::vector<TokenRecord> batch);

  std::string apiRoot_;
  size_t buffer_;
  size_t batch_;
  std::unique_ptr<Ticker> ticker_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string token_;
  std::deque<TokenRecord> queue_;
  bool tick_ = false;
  bool stop_ = false;

  std::once_flag joined_;
  std::thread loop_;
};

TokenRecord FromUsage(std::string provider, std::string model, int64_t prompt, int64_t completion, int64_t total,
                      std::string session, std::string request_type, int64_t calls);

}  // namespace kelvanto::cloud
