#pragma once
// The one table of bound methods, shared by the desktop window and the headless host:
// a method takes the JSON array of its arguments and gives a JSON result or an error text.
// Methods run on worker threads, concurrently with each other.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelvanto::app {

using base::Json;

using Handler = std::function<Result<Json>(const Json& args)>;

class Bindings {
 public:
  // Replaces an earlier method of the same name.
  void Bind(std::string name, Handler handler);
  // Runs a method. Unknown name: "unknown method: X". Arguments that are not an array:
  // "arguments must be an array". An exception escaping a handler becomes its error text.
  Result<Json> Call(std::string_view name, const Json& args) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Reads argument i of a call: missing or null arguments read as the type's zero value,
// like a caller that passes fewer arguments than the method takes.
Result<std::string> ArgString(const Json& args, size_t i);
Result<int64_t> ArgInt(const Json& args, size_t i);
Result<bool> ArgBool(const Json& args, size_t i);
const Json& ArgJson(const Json& args, size_t i);  // null when missing

// Receives the events the application emits for the user interface.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view event, const Json& payload) = 0;
};

// Fans events out to every attached sink (the window, each connected host client).
class EventHub : public EventSink {
 public:
  using SinkId = uint64_t;
  SinkId Attach(std::shared_ptr<EventSink> sink);
  void Detach(SinkId id);
  void Emit(std::string_view event, const Json& payload) override;

 private:
  std::mutex mu_;
  SinkId next_ = 1;
  std::map<SinkId, std::shared_ptr<EventSink>> sinks_;
};

}  // namespace kelvanto::app
