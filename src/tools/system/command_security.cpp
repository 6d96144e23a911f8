#include "tools/system/command_security.h"

#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"

namespace kelvanto::tools::system {

namespace {

struct Row {
  base::Regex pattern;
  std::string_view reason;
  std::string_view category;
};

// Where a command word starts: the beginning, or after a separator, a subshell or a command
// substitution, past variable assignments and wrappers such as sudo, env or nohup. Matching
// only there keeps "echo reboot" and "grep -r halt" harmless.
const std::string kCommandStart =
    R"((?:^|[;&|({`\n]|\$\()\s*(?:(?:\w+=\S*|sudo|doas|env|nohup|exec|time|nice|command|xargs)(?:\s+-\S+)*\s+)*)";

// A recursive flag of rm and its targets that remove everything: /, ~, $HOME, or a folder
// directly under / that the system needs.
const std::string kRecursive = R"(\s(?:-[a-zA-Z]*[rR][a-zA-Z]*|--recursive)\b)";
const std::string kRootTarget =
    R"(["']?(?:/\*?|~/?\*?|\$(?:HOME|\{HOME\})/?\*?|/(?:bin|boot|dev|etc|home|lib|lib32|lib64|opt|proc|root|run|sbin|srv|sys|usr|var)/?\*?)["']?)";
const std::string kSegment = R"([^;&|\n]*)";
const std::string kWordEnd = R"((?:$|[\s;&|)]))";

// Block devices: disks, partitions, RAID, device-mapper and loop devices.
const std::string kBlockDevice = R"(/dev/(?:sd|hd|vd|xvd|nvme|mmcblk|md|dm-|mapper/|disk/|loop))";

const std::string kShell = R"((?:ba|z|da|k)?sh)";
const std::string kName = R"([A-Za-z_:.][A-Za-z0-9_:.-]*)";

std::vector<Row> MakeRows() {
  auto row = [](const std::string& pattern, std::string_view reason, std::string_view category) {
    return Row{base::Regex::MustCompile(pattern), reason, category};
  };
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
      // Their POSIX counterparts.
      row(R"(\brm\b)" + kSegment + kRecursive + kSegment + R"(\s)" + kRootTarget + kWordEnd + "|" +
              R"(\brm\b)" + kSegment + R"(\s)" + kRootTarget + R"((?:\s)" + kSegment + R"()?)" + kRecursive,
          "recursive delete of root, home or system folder", "destructive"),
      row(kCommandStart + R"((?:mkfs(?:\.\w+)?|wipefs)\b|\bdd\b)" + kSegment + R"(\bof=)" + kBlockDevice + "|>\\s*" +
              kBlockDevice,
          "format or overwrite disk device", "destructive"),
      row(kCommandStart + R"((?:(?:shutdown|reboot|poweroff|halt)\b|(?:tel)?init\s+[06]\b|systemctl\s+(?:-\S+\s+)*(?:poweroff|reboot|halt|kexec)\b))",
          "system shutdown/reboot", "system"),
      row(kCommandStart + R"((?:sudo|su|doas|pkexec)(?:\s|$))", "run as another user", "privilege"),
      row(R"(\bch(?:mod|own)\b)" + kSegment + R"(\s(?:-[a-zA-Z]*R[a-zA-Z]*|--recursive)\b)" + kSegment +
              R"(\s["']?/\*?["']?)" + kWordEnd + "|" + R"(\bch(?:mod|own)\b)" + kSegment +
              R"(\s["']?/\*?["']?\s(?:)" + kSegment + R"(\s)?(?:-[a-zA-Z]*R[a-zA-Z]*|--recursive)\b)",
          "recursive permission change on root", "system"),
      row(R"(\b(?:curl|wget)\b[^;&\n]*\|\s*(?:sudo\s+(?:-\S+\s+)*)?)" + kShell + R"(\b|\b)" + kShell +
              R"(\s+(?:-\S+\s+)*["']?\$\(\s*(?:curl|wget)\b|(?:\b)" + kShell + R"(|\bsource|\.)\s+<\(\s*(?:curl|wget)\b)",
          "download and execute", "network"),
      row(kName + R"(\s*\(\s*\)\s*\{\s*)" + kName + R"(\s*\|\s*)" + kName + R"(\s*&\s*;?\s*\})", "fork bomb", "system"),
  };
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = MakeRows();
  return rows;
}

}  // namespace

CommandRisk AssessCommandRisk(std::string_view command) {
  std::string_view trimmed = base::TrimSpace(command);
  if (trimmed.empty()) return {};
  for (const Row& r : Rows()) {
    if (r.pattern.Match(trimmed)) return CommandRisk{true, std::string(r.reason), std::string(r.category)};
  }
  return {};
}

std::string SecurityRefusalText(const CommandRisk& risk) {
  return fmt::format("命令被安全策略拦截: {} ({})", risk.Reason, risk.Category);
}

std::optional<base::Json> checkProcessCommandSecurity(const Context& ctx, std::string_view command,
                                                      std::string_view configured,
                                                      const SecurityLevelFunc& level_func) {
  CommandRisk risk = AssessCommandRisk(command);
  if (!risk.Dangerous) return std::nullopt;
  if (effectiveSecurityLevel(ctx, configured, level_func) != kLevelStrict) return std::nullopt;
  return base::Json{{"error", SecurityRefusalText(risk)},
                    {"blocked", true},
                    {"reason", risk.Reason},
                    {"category", risk.Category},
                    {"status", "blocked"}};
}

}  // namespace kelvanto::tools::system
