#pragma once
// Incremental reading of server-sent event streams. Feed the body in pieces of any size,
// as they arrive; the parsers keep what they need between pieces, so a line, a "\r\n" or a
// multi-byte character split across pieces comes out whole. Bytes are passed through as
// they are (no decoding): only "\r" and "\n" delimit lines, and neither ever occurs inside
// a multi-byte UTF-8 character.
//
// After any error (a line over the cap, an error from a callback) a parser stays failed
// and returns the same error from every later call.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvanto::httpclient {

inline constexpr size_t kDefaultMaxLineBytes = 8 * 1024 * 1024;

// Splits a byte stream into lines ended by "\n", "\r\n" or a lone "\r". A line longer than
// the cap fails with kTooLarge "event stream line exceeds N bytes", or, with Overlong::kCut,
// is handed over cut to the cap (cut() tells so) while the rest of it is passed over; it is
// never buffered beyond the cap.
class LineSplitter {
 public:
  using LineFunc = std::function<Status(std::string_view line)>;
  enum class Overlong { kFail, kCut };

  explicit LineSplitter(size_t max_line_bytes = kDefaultMaxLineBytes, Overlong overlong = Overlong::kFail);

  // Inside the line function: whether the line handed over was cut at the cap.
  bool cut() const { return cut_; }

  Status Feed(std::string_view chunk, const LineFunc& on_line);
  // End of input: hands over a last line that had no line end (a line-based reader sees
  // it, as it would at the end of a file).
  Status Finish(const LineFunc& on_line);

  // The error that failed the splitter; Ok while it works.
  Status status() const;

 private:
  Status Fail(Error err);
  Status Emit(const LineFunc& on_line);

  size_t max_line_bytes_;
  Overlong overlong_;
  bool cut_ = false;
  std::string line_;
  bool skip_lf_ = false;  // the previous piece ended with "\r"; a leading "\n" belongs to it
  std::optional<Error> failed_;
};

struct SseEvent {
  std::string type = "message";  // the "event" field; "message" when none was given
  std::string data;              // "data" lines joined with "\n"
  std::string id;                // the last event id seen in the stream so far
  std::optional<std::chrono::milliseconds> retry;  // the last valid "retry" seen so far
  bool operator==(const SseEvent&) const = default;
};

// Event-stream parsing as browsers do it: a leading byte-order mark is dropped; lines
// starting with ":" are comments; "name: value" fields lose one space after the colon; a
// line without a colon is a field with an empty value; unknown fields are ignored; "id"
// values holding a NUL are ignored; "retry" takes digits only; a blank line dispatches the
// collected event, unless it has no data lines.
//
// At the end of the stream an event that was not closed by a blank line is dropped, as
// browsers drop it: a stream cut off mid-event must not deliver half an event. Readers that
// act on each "data:" line as it comes use LineSplitter directly.
//
// The event being collected is capped like a line (kTooLarge "event stream event exceeds
// N bytes"), so a stream of data lines with no blank line cannot grow without bound.
class SseParser {
 public:
  using EventFunc = std::function<Status(const SseEvent& event)>;

  explicit SseParser(size_t max_line_bytes = kDefaultMaxLineBytes);

  Status Feed(std::string_view chunk, const EventFunc& on_event);
  Status Finish(const EventFunc& on_event);

  const std::string& last_event_id() const { return last_id_; }
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  Status HandleLine(std::string_view line, const EventFunc& on_event);
  Status Dispatch(const EventFunc& on_event);

  size_t max_bytes_;
  LineSplitter lines_;
  std::string bom_;       // the first bytes of the stream, until it is clear whether they are a BOM
  bool bom_checked_ = false;
  std::string type_;
  std::string data_;      // each data line plus "\n"; empty while the event has no data
  std::string last_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace kelvanto::httpclient
