#pragma once
// The process-wide structured logger. Records have a level, a fixed lower-case message and
// named fields in the order they were added:
//   log::Info().Str("dir", dir).Str("level", level).Msg("logging initialized with file output");
//   log::Warn().Err(err).Msg("cannot open log file; logging to stderr only");
// Before set-up every record goes to stderr as one JSON line, all levels enabled. After
// set-up each record goes to a console line on stderr and to the sinks added (the daily file).
// Records below the minimum level are dropped before any field is formatted.
// Never log a secret, token or whole prompt.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"

namespace kelvanto::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug" -> debug; "warn"/"warning" -> warn; "error" -> error; anything else -> info.
// Lower-cased, not trimmed.
Level ParseLevel(std::string_view text);
// The lower-case name used in JSON lines: "debug", "info", "warn", "error".
std::string_view LevelText(Level level);
// True when records of this level pass the minimum level (lets callers skip costly work).
bool Enabled(Level level);

// Where formatted JSON lines go (the daily file). Write returns an error on failure.
// Write is called under the logger's output lock: a sink must not log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
};

class Event {
 public:
  Event(Level level, bool enabled);
  Event(Event&&) noexcept;
  ~Event();
  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Bool(std::string_view key, bool value);
  Event& Dur(std::string_view key, double milliseconds);
  Event& Any(std::string_view key, const base::Json& value);
  Event& Err(const kelvanto::Error& err);  // the field "error"
  void Msg(std::string_view message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Event Debug();
Event Info();
Event Warn();
Event Error();

void SetMinLevel(Level level);
Level MinLevel();
// Switches from the pre-set-up form (JSON lines on stderr) to console line + sink.
void Install(std::shared_ptr<Sink> sink);
// The clock that stamps "time" (tests inject a ManualClock; nullptr = the system clock).
void SetClock(const base::Clock* clock);
// Back to the pre-set-up form (used by tests): no sink, all levels, the system clock.
void Reset();

}  // namespace kelvanto::log
