#pragma once
// Dropping an error on purpose. Where a caller can do nothing about a failure (a best-effort
// clean-up, a mirror of data kept elsewhere) the error is dropped here, never with a bare
// (void): the log record says what failed and why going on is right, so a failure that turns
// out to matter still shows.
//
//   base::IgnoreError(file->Close(), "process log close failed; the output so far is kept");
#include <string_view>

#include "base/error.h"

namespace kelvanto::base {

// Logs `err` at warn with `why` as the record's message.
void LogIgnoredError(const Error& err, std::string_view why);
// The same at debug, for failures that are part of normal running (a signal to a process
// that has just exited).
void LogExpectedError(const Error& err, std::string_view why);

template <class T>
void IgnoreError(const Result<T>& result, std::string_view why) {
  if (!result) LogIgnoredError(result.error(), why);
}

template <class T>
void IgnoreExpectedError(const Result<T>& result, std::string_view why) {
  if (!result) LogExpectedError(result.error(), why);
}

}  // namespace kelvanto::base
