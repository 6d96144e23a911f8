/*
 * Rates a shell command by a table of Windows patterns and then by the POSIX checks, and turns a
 * dangerous rating into a refusal for process_start. The first hit decides the reason and
 * category. The level works in two places: it makes the POSIX checks stricter, and it decides
 * whether process_start refuses at all.
 */
#include "tools/system/command_security.h"

#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "tools/system/posix_command_check.h"

namespace kelvanto::tools::system {

namespace {

// Both views point to string literals in MakeRows; a row built from a temporary string would leave
// them dangling.
struct Row {
  base::Regex pattern;
  std::string_view reason;
  std::string_view category;
};

std::vector<Row> MakeRows() {
  auto row = [](const std::string& pattern, std::string_view reason, std::string_view category) {
    return Row{base::Regex::MustCompile(pattern), reason, category};
  };
  // Order matters when a command fits several rows, since the first one names the reason. The
  // closing $ limits the drive root rows to the root: "rd /s /q c:\" matches, but with " extra"
  // after it does not.
  return {
      // Windows commands.
      row(R"((?i)\bRemove-Item\b.*-Recurse.*-Force.*[A-Z]:\\$)", "delete drive root", "destructive"),
      row(R"((?i)\brd\s+/s\s+/q\s+[A-Z]:\\$)", "delete drive root", "destructive"),
      row(R"((?i)\bdel\s+/[sf]\b.*\\\*)", "force delete wildcard", "destructive"),
      row(R"((?i)\bformat\s+[A-Z]:)", "format drive", "destructive"),
      row(R"((?i)\bshutdown\b|\brestart-computer\b|\bstop-computer\b)", "system shutdown/reboot", "system"),
      row(R"((?i)\btaskkill\s+/f\s+/im\s+(explorer|csrss|svchost|winlogon))", "kill critical process", "system"),
      row(R"((?i)\breg\s+(delete|add)\s+HKLM)", "modify system registry", "system"),
      row(R"((?i)\brunas\b)", "run as another user", "privilege"),
      row(R"((?i)Set-ExecutionPolicy\s+Unrestricted)", "unrestricted script execution", "privilege"),
      row(R"((?i)Invoke-WebRequest.*\|\s*Invoke-Expression)", "download and execute", "network"),
      row(R"((?i)iex\s*\(\s*(New-Object|Invoke-WebRequest))", "download and execute", "network"),
  };
}

const std::vector<Row>& Rows() {
  // Compiled once, on first use; C++ makes this initialisation safe across threads.
  static const std::vector<Row> rows = MakeRows();
  return rows;
}

}  // namespace

CommandRisk AssessCommandRisk(std::string_view command) { return AssessCommandRisk(command, ""); }

CommandRisk AssessCommandRisk(std::string_view command, std::string_view level) {
  // Trailing blanks would otherwise keep the patterns that end in $ from matching.
  std::string_view trimmed = base::TrimSpace(command);
  if (trimmed.empty()) return {};
  for (const Row& r : Rows()) {
    if (r.pattern.Match(trimmed)) return CommandRisk{true, std::string(r.reason), std::string(r.category)};
  }
  return AssessPOSIXCommandRisk(trimmed, level == kLevelStrict);
}

std::string SecurityRefusalText(const CommandRisk& risk) {
  return fmt::format("命令被安全策略拦截: {} ({})", risk.Reason, risk.Category);
}

std::optional<base::Json> checkProcessCommandSecurity(const Context& ctx, std::string_view command,
                                                      std::string_view configured,
                                                      const SecurityLevelFunc& level_func) {
  // Resolved first, so under another level the command is not assessed at all.
  if (effectiveSecurityLevel(ctx, configured, level_func) != kLevelStrict) return std::nullopt;
  CommandRisk risk = AssessCommandRisk(command, kLevelStrict);
  if (!risk.Dangerous) return std::nullopt;
  return base::Json{{"error", SecurityRefusalText(risk)},
                    {"blocked", true},
                    {"reason", risk.Reason},
                    {"category", risk.Category},
                    {"status", "blocked"}};
}

}  // namespace kelvanto::tools::system
