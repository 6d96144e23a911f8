/*
 * Builds log records and writes them out. Debug, Info, Warn and Error compare their level with the
 * minimum and return an Event that holds storage only when the level passes; the chained calls
 * append fields to it, and Msg hands the result to Emit. Emit stamps the time and formats a JSON
 * line, which goes to stderr until Install has run. From then on stderr gets a coloured console
 * line instead, and the JSON goes to the sink if there is one. The minimum level and the clock are
 * atomics, while the installed flag and the sink share one mutex.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace kelvanto::log {
namespace {

using base::Json;

// Terminal colours of the console line.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kBoldRed = "\x1b[1;31m";

// Everything the logger shares between threads. The output lock also keeps the console
// line and the sink write of one record together, so records never interleave.
constinit std::atomic<int> g_min_level{static_cast<int>(Level::kDebug)};
// Borrowed, not owned: a clock set here must stay alive until it is replaced and no Emit still
// uses it. Null selects the system clock.
constinit std::atomic<const base::Clock*> g_clock{nullptr};
constinit std::mutex g_out_mu;
constinit bool g_installed = false;       // guarded by g_out_mu
constinit std::shared_ptr<Sink> g_sink;   // guarded by g_out_mu

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  // Reached only by a value outside the four enumerators, which a cast from int can produce.
  return "info";
}

std::string_view ShortName(Level level) {
  switch (level) {
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
  }
  return "INF";
}

std::string_view LevelColour(Level level) {
  switch (level) {
    case Level::kDebug: return kMagenta;
    case Level::kInfo: return kGreen;
    case Level::kWarn: return kYellow;
    case Level::kError: return kBoldRed;
  }
  return kGreen;
}

// Writes the whole text to stderr with as few system calls as possible; a short write
// is continued, a failure is dropped (there is nowhere left to report it).
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      // Nothing was written when a signal interrupted the call, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

struct Field {
  std::string key;
  Json value;
};

// The line is put together by hand instead of through one Json object, so fields keep the order in
// which they were added and a repeated key appears twice. An info record with the field n = 3 and
// the message "ok" becomes {"level":"info","n":3,"time":"...","message":"ok"}. Keys, values and
// message pass through DumpJson for escaping; the level names are fixed words that need none.
std::string FormatJsonLine(Level level, const std::vector<Field>& fields, base::SysTime t,
                           std::string_view message) {
  std::string out = "{\"level\":\"";
  out += LevelName(level);
  out += '"';
  for (const Field& f : fields) {
    out += ',';
    out += base::DumpJson(Json(f.key));
    out += ':';
    out += base::DumpJson(f.value);
  }
  out += ",\"time\":";
  out += base::DumpJson(Json(base::FormatRFC3339Local(t)));
  if (!message.empty()) {
    out += ",\"message\":";
    out += base::DumpJson(Json(std::string(message)));
  }
  out += "}\n";
  return out;
}

// A console value: plain text when it reads unambiguously, else JSON-quoted.
std::string ConsoleValue(const Json& value) {
  if (!value.is_string()) return base::DumpJson(value);
  std::string text = base::ToValidUTF8(value.get_ref<const std::string&>());
  // An empty text counts as not plain, so it shows as key="" and not as a key with nothing after
  // it.
  bool plain = !text.empty();
  for (unsigned char c : text) {
    // The first test covers the space and all control characters, newlines included, so a value
    // cannot break the console line. Because c is unsigned, bytes from 0x80 up do not match and
    // non-ASCII text stays unquoted. For example a-b is printed bare, while a b gets quotes.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) {
      plain = false;
      break;
    }
  }
  return plain ? text : base::DumpJson(Json(text));
}

std::string FormatConsoleLine(Level level, const std::vector<Field>& fields, base::SysTime t,
                              std::string_view message) {
  std::string out = fmt::format("{}{}{} {}{}{}", kGrey, base::LocalClock(t), kReset,
                                LevelColour(level), ShortName(level), kReset);
  if (!message.empty()) {
    out += ' ';
    out += base::ToValidUTF8(message);
  }
  for (const Field& f : fields) {
    // The choice rests on the key alone, so a field named "error" added through Str turns red just
    // like one from Err.
    bool is_error = f.key == "error";
    fmt::format_to(std::back_inserter(out), " {}{}={}{}{}{}", is_error ? kRed : kCyan,
                   base::ToValidUTF8(f.key), kReset, is_error ? kRed : "",
                   ConsoleValue(f.value), is_error ? kReset : "");
  }
  out += '\n';
  return out;
}

void Emit(Level level, const std::vector<Field>& fields, std::string_view message) {
  // The acquire load pairs with the release store in SetClock, so a clock built before that call
  // is seen fully built here. The time is taken before the output lock, so two threads may write
  // their records in the opposite order to their stamps.
  const base::Clock* clock = g_clock.load(std::memory_order_acquire);
  base::SysTime now = (clock ? *clock : base::SystemClock()).Now();

  bool installed;
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_out_mu);
    installed = g_installed;
    // The copied pointer keeps the sink alive until this record is written, even if Reset or
    // Install replaces it in between. Such a record still goes to the old sink.
    sink = g_sink;
  }
  // Format outside the lock; only the writes are serialised.
  std::string json = FormatJsonLine(level, fields, now, message);
  std::string console;
  if (installed) console = FormatConsoleLine(level, fields, now, message);

  std::lock_guard lock(g_out_mu);
  if (!installed) {
    WriteStderr(json);
    return;
  }
  WriteStderr(console);
  if (sink) {
    // A sink failure must not lose the console line nor stop later records.
    if (Status s = sink->Write(json); !s) {
      // Written straight to stderr because g_out_mu is held here and is not recursive: a call to
      // log::Error at this point would lock it again and hang.
      WriteStderr(fmt::format("log: cannot write record: {}\n", s.error().text()));
    }
  }
}

}  // namespace

Level ParseLevel(std::string_view text) {
  std::string lower = base::ToLower(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

std::string_view LevelText(Level level) { return LevelName(level); }

// Exists only while an enabled event is waiting for Msg. A null impl_ therefore means disabled,
// moved from or already written, and every field method does nothing in that state.
struct Event::Impl {
  Level level;
  std::vector<Field> fields;
};

Event::Event(Level level, bool enabled) {
  if (enabled) impl_ = std::make_unique<Impl>(Impl{level, {}});
}
Event::Event(Event&&) noexcept = default;
// Defaulted here, where Impl is complete, as unique_ptr needs that to delete it. Destruction
// writes nothing, so an event without a Msg call is silently dropped.
Event::~Event() = default;

Event& Event::Str(std::string_view key, std::string_view value) {
  // Key and value are copied, so the caller's views need to stay valid only during this call.
  if (impl_) impl_->fields.push_back({std::string(key), Json(std::string(value))});
  return *this;
}
Event& Event::Int(std::string_view key, int64_t value) {
  if (impl_) impl_->fields.push_back({std::string(key), Json(value)});
  return *this;
}
Event& Event::Bool(std::string_view key, bool value) {
  if (impl_) impl_->fields.push_back({std::string(key), Json(value)});
  return *this;
}
Event& Event::Dur(std::string_view key, double milliseconds) {
  if (impl_) impl_->fields.push_back({std::string(key), base::JsonNumber(milliseconds)});
  return *this;
}
Event& Event::Any(std::string_view key, const base::Json& value) {
  if (impl_) impl_->fields.push_back({std::string(key), value});
  return *this;
}
Event& Event::Err(const kelvanto::Error& err) {
  if (impl_) impl_->fields.push_back({"error", Json(err.text())});
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!impl_) return;
  std::unique_ptr<Impl> impl = std::move(impl_);  // a record is written once
  Emit(impl->level, impl->fields, message);
}

bool Enabled(Level level) {
  // Relaxed order is enough because no other data depends on the level. With the minimum at kWarn
  // (2), info (1) is refused and error (3) passes.
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

// The level is tested once, when the event is created; a later SetMinLevel does not affect an
// event already under way.
Event Debug() { return Event(Level::kDebug, Enabled(Level::kDebug)); }
Event Info() { return Event(Level::kInfo, Enabled(Level::kInfo)); }
Event Warn() { return Event(Level::kWarn, Enabled(Level::kWarn)); }
Event Error() { return Event(Level::kError, Enabled(Level::kError)); }

void SetMinLevel(Level level) {
  g_min_level.store(static_cast<int>(level), std::memory_order_relaxed);
}
Level MinLevel() { return static_cast<Level>(g_min_level.load(std::memory_order_relaxed)); }

// A null sink is allowed and leaves console output only. A further call replaces the earlier sink.
void Install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_out_mu);
  g_installed = true;
  g_sink = std::move(sink);
}

void SetClock(const base::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

void Reset() {
  // Declared outside the locked block so that, if this is the last reference, the sink is
  // destroyed after g_out_mu is released; its destructor may then take its time or log without
  // blocking on that lock.
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(g_out_mu);
    g_installed = false;
    old = std::move(g_sink);
  }
  SetMinLevel(Level::kDebug);
  SetClock(nullptr);
}

}  // namespace kelvanto::log
