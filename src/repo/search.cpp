/*
 * Runs the external rg program in a directory and turns its text output into match records that
 * convert to JSON. Running and parsing are separate: RunRg returns raw output, which a caller can
 * hand to parseRgMatches. RunRg adds no options, so the caller's args must request line and column
 * numbers.
 */
#include "repo/search.h"

#include <algorithm>
#include <charconv>

#include "base/env.h"
#include "base/json.h"
#include "executil/executil.h"
#include "repo/tools_git.h"

namespace kelvanto::repo {

namespace {

// Gives 0 unless the whole string is a number that fits: "12x" and "" both yield 0. from_chars
// rejects a leading '+', so it is stripped first.
int64_t Atoi(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : 0;
}

}  // namespace

std::vector<RgMatch> parseRgMatches(std::string_view out, int64_t max) {
  std::vector<RgMatch> matches;
  for (std::string_view line : ScanLines(out, 64 * 1024)) {
    // Counts stored matches, so skipped lines do not use up the limit.
    if (max > 0 && static_cast<int64_t>(matches.size()) >= max) break;
    size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    size_t c = line.find(':', b + 1);
    if (c == std::string_view::npos) continue;
    RgMatch m;
    m.path = std::string(line.substr(0, a));
    std::replace(m.path.begin(), m.path.end(), '\\', '/');
    m.line = Atoi(line.substr(a + 1, b - a - 1));
    m.column = Atoi(line.substr(b + 1, c - b - 1));
    // Later colons stay in the text: "a.cc:12:5:x ? y : z" gives snippet "x ? y : z".
    m.snippet = std::string(line.substr(c + 1));
    matches.push_back(std::move(m));
  }
  return matches;
}

base::Json ToJson(const RgMatch& m) {
  return base::Json{{"path", m.path}, {"line", m.line}, {"column", m.column}, {"snippet", m.snippet}};
}

bool RgAvailable() { return executil::LookPath("rg").has_value(); }

RgRun RunRg(const Context& ctx, std::string_view dir, std::vector<std::string> args) {
  Context limited = ctx.WithTimeout(kRgTimeout);
  auto cmd = executil::CommandContext(limited, "rg", std::move(args));
  // A user's rg configuration file could add options (--follow, --pre) to every search.
  std::vector<std::string> env = base::CurrentEnv()->Entries();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("RIPGREP_CONFIG_PATH="); });
  cmd.SetEnv(std::move(env));
  cmd.SetDir(std::string(dir));
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::Capture());
  RgRun r;
  r.status = cmd.Run();
  r.out = cmd.CapturedStdout();
  r.err = cmd.CapturedStderr();
  // rg exits with 1 when nothing matched, so a nonzero code alone is not an error.
  r.exit_code = cmd.ExitCode();
  return r;
}

}  // namespace kelvanto::repo
