#pragma once
// Go source in its canonical layout, by Debian's gofmt (package golang-go) fed on stdin.
//
//   auto out = repo::FormatGoSource(ctx, text);   // formatted text, or "3:5: expected ..."
//
// gofmt reads only its standard input here and runs nothing the repository configures.
//
// Stateless: any thread may call these at any time.
#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::repo {

inline constexpr std::chrono::seconds kGofmtTimeout{20};

// Errors: "gofmt is required to edit Go files" (not on PATH); a text gofmt cannot parse gives
// its first "line:col: message" (with "(and N more errors)" when it found more); a run that
// failed otherwise gives "gofmt: <cause>".
Result<std::string> FormatGoSource(const Context& ctx, std::string_view src);

// gofmt's complaint about standard input as a Go-style error text (exposed for tests).
std::string GofmtErrorText(std::string_view stderr_text);

}  // namespace kelvanto::repo
