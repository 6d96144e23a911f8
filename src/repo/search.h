#pragma once
// The rg search program: its match lines, and one run of it in a repository.
//
// Stateless: any thread may call these at any time.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::repo {

inline constexpr std::chrono::seconds kRgTimeout{15};

struct RgMatch {
  std::string path;  // "/" separators
  int64_t line = 0;
  int64_t column = 0;
  std::string snippet;
};

// "path:line:column:text" lines (split at the first three ":"; fewer are skipped), at most
// `max` (<= 0: all); stops at a line longer than 64 KiB.
std::vector<RgMatch> parseRgMatches(std::string_view out, int64_t max);
base::Json ToJson(const RgMatch& m);

// True when rg is on the search path of programs.
bool RgAvailable();

struct RgRun {
  std::string out, err;
  int exit_code = -1;  // -1: did not start or was ended
  Status status;       // the process failure ("exit status 2", the time-out, the start error)
};
// rg <args> in `dir` under 15 s and the context.
RgRun RunRg(const Context& ctx, std::string_view dir, std::vector<std::string> args);

}  // namespace kelvanto::repo
