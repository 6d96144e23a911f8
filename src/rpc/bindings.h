#pragma once
// The one table of bound methods, shared by the desktop window and the headless host: a
// method takes the JSON array of its arguments and gives a JSON result or an error text.
// Methods run on worker threads, concurrently with each other.
//
// Every call runs under a Context. A page (one load of the window's page, one client of the
// headless host) opens a CallScope; closing the scope (reload, socket closed) cancels the
// contexts of its calls. Shutdown cancels every call and waits for them within a bound.
// Methods are usually bound through rpc/binder.h, which decodes arguments from the C++
// signature.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::rpc {

using base::Json;

using Handler = std::function<Result<Json>(const Context& ctx, const Json& args)>;

// What a method takes and gives, as the typed binder reads it from the C++ signature: one
// kind per argument and the result's kind. Kinds: "string", "int", "double", "bool",
// "json" (any JSON value), "list", "map", "record", and "void" for a result. The API schema
// test compares them with the schema the page's types are generated from.
struct MethodShape {
  std::vector<std::string> args;
  std::string result;
  bool operator==(const MethodShape&) const = default;
};

// The calls of one page. Cancel ends the context every one of its calls received.
class CallScope {
 public:
  CallScope(Context ctx, std::function<void()> cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~CallScope() { Cancel(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  const Context& context() const { return ctx_; }
  void Cancel() const { cancel_(); }

 private:
  Context ctx_;
  std::function<void()> cancel_;
};

class Bindings {
 public:
  Bindings();
  ~Bindings();
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;

  // Adds a method. A name bound twice is refused (false, logged as an error) and the first
  // method stays: two services answering to one name is a wiring fault, and letting the
  // later one win would hide it. `shape` is unknown (nullopt) for handlers bound by hand.
  bool Bind(std::string name, Handler handler, std::optional<MethodShape> shape = std::nullopt);
  // Runs a method with the scope's context. Unknown name: "unknown method: X". Arguments
  // that are not an array: "arguments must be an array". After Shutdown: "application is
  // shutting down". An exception escaping a handler becomes its error text.
  Result<Json> Call(const CallScope& scope, std::string_view name, const Json& args) const;
  // The same under a scope of its own (tests, callers without a page).
  Result<Json> Call(std::string_view name, const Json& args) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;
  // The shape recorded for a method; nullopt when unknown or not bound.
  std::optional<MethodShape> Shape(std::string_view name) const;

  // A new page's scope; its context is cancelled by Cancel, by its destruction and by
  // Shutdown.
  std::shared_ptr<CallScope> OpenScope() const;
  // Cancels every call, refuses new ones and waits until the running calls have returned,
  // at most `limit`. True when none is left. Later calls only wait.
  bool Shutdown(std::chrono::milliseconds limit) const;
  // Calls running now.
  size_t Running() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, MethodShape, std::less<>> shapes_;

  struct Tracker;
  std::unique_ptr<Tracker> tracker_;
};

// Reads argument i of a call: missing or null arguments read as the type's zero value,
// like a caller that passes fewer arguments than the method takes.
Result<std::string> ArgString(const Json& args, size_t i);
Result<int64_t> ArgInt(const Json& args, size_t i);
Result<bool> ArgBool(const Json& args, size_t i);
const Json& ArgJson(const Json& args, size_t i);  // null when missing
// "argument N" as the decoders name argument i in error texts.
std::string ArgPath(size_t i);

}  // namespace kelvanto::rpc
