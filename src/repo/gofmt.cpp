/*
 * Formats Go source by piping it through the gofmt found on PATH, under a time limit. A failed run
 * that wrote to stderr has its complaints shortened by GofmtErrorText; other failures are wrapped
 * with "gofmt".
 */
#include "repo/gofmt.h"

#include <vector>

#include "base/text.h"
#include "executil/executil.h"

namespace kelvanto::repo {

std::string GofmtErrorText(std::string_view stderr_text) {
  std::vector<std::string> lines;
  for (const std::string& raw : base::Split(stderr_text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // Skips blank lines, such as a piece after the final line break, so they don't add to the
    // error count.
    if (line.empty()) continue;
    if (line.starts_with("<standard input>:")) line.remove_prefix(std::string_view("<standard input>:").size());
    lines.emplace_back(line);
  }
  if (lines.empty()) return "gofmt failed";
  if (lines.size() == 1) return lines.front();
  return fmt::format("{} (and {} more errors)", lines.front(), lines.size() - 1);
}

Result<std::string> FormatGoSource(const Context& ctx, std::string_view src) {
  auto path = executil::LookPath("gofmt");
  if (!path) return Err("gofmt is required to edit Go files");
  const Context bounded = ctx.WithTimeout(kGofmtTimeout);
  auto cmd = executil::CommandContext(bounded, *path, {});
  cmd.SetStdin(executil::Stream::Text(std::string(src)));
  cmd.SetStdout(executil::Stream::Capture());
  cmd.SetStderr(executil::Stream::Capture());
  Status run = cmd.Run();
  // Checked before the run's own status, so a timeout or cancellation is reported as such and not
  // as a gofmt failure.
  if (Status done = bounded.Err(); !done) return Wrap(done.error(), "gofmt");
  if (!run) {
    // Exit status 2 is gofmt's "this is not Go" answer, with the positions on stderr.
    if (cmd.ExitCode() > 0 && !base::TrimSpace(cmd.CapturedStderr()).empty()) {
      return std::unexpected(Error(GofmtErrorText(cmd.CapturedStderr())));
    }
    return Wrap(run.error(), "gofmt");
  }
  return cmd.CapturedStdout();
}

}  // namespace kelvanto::repo
