/*
 * Rewrites a Unix command line as PowerShell text by swapping words; quotes do not group words
 * here. translateCommonUnixCommandForPowerShell is the entry: it tries the grep pipeline first,
 * then lets the first word pick a rewriter. The pipeline step calls the entry again for its left
 * part, which holds no | and so cannot recurse further. Apart from the constant flag tables there
 * is no shared state.
 */
#include "tools/system/powershell_translate.h"

#include <map>
#include <vector>

#include "base/text.h"

namespace kelvanto::tools::system {

namespace {

using FlagMap = std::map<std::string_view, std::string_view>;

// Words separated by runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    if (base::IsSpaceRune(base::DecodeRune(s, i, &width))) {
      i += width;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !base::IsSpaceRune(base::DecodeRune(s, i, &width))) i += width;
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// The command without its first word, trimmed.
std::string_view Rest(std::string_view trimmed) {
  // The text must not start with white space: the loop would stop at once and the first word would
  // stay.
  size_t i = 0;
  size_t width = 0;
  while (i < trimmed.size() && !base::IsSpaceRune(base::DecodeRune(trimmed, i, &width))) i += width;
  return base::TrimSpace(trimmed.substr(i));
}

// The tables match whole words only, so -fR for rm stays as written. Null means the command has no
// table.
const FlagMap* FlagsFor(std::string_view word) {
  static const FlagMap rm{{"-r", "-Recurse"}, {"-R", "-Recurse"}, {"-f", "-Force"},
                          {"-rf", "-Recurse -Force"}, {"-fr", "-Recurse -Force"}};
  static const FlagMap cp{{"-r", "-Recurse"}, {"-R", "-Recurse"}, {"-f", "-Force"}};
  static const FlagMap mv{{"-f", "-Force"}};
  static const FlagMap ls{{"-a", "-Force"},   {"-la", "-Force"}, {"-al", "-Force"}, {"-ahl", "-Force"},
                          {"-lha", "-Force"}, {"-l", ""},        {"-lh", ""}};
  if (word == "rm") return &rm;
  if (word == "cp") return &cp;
  if (word == "mv") return &mv;
  if (word == "ls") return &ls;
  return nullptr;
}

}  // namespace

bool translateSimpleGrepPipeline(std::string_view trimmed, std::string* out) {
  std::vector<std::string> parts = base::Split(trimmed, "|");
  // Exactly one | is accepted; with two, as in a | grep b | sort, the caller goes on with the
  // first word.
  if (parts.size() != 2) return false;
  std::string_view right = base::TrimSpace(parts[1]);
  if (!right.starts_with("grep ")) return false;
  std::string_view pattern = base::TrimSpace(right.substr(4));
  // A refused pattern leaves *out untouched, and the caller then translates the whole line by its
  // first word: ls | grep a;b becomes Get-ChildItem | grep a;b.
  if (pattern.empty() || pattern.find_first_of("|;&<>") != std::string_view::npos) return false;
  *out = translateCommonUnixCommandForPowerShell(base::TrimSpace(parts[0])) + " | Select-String " +
         std::string(pattern);
  return true;
}

std::string translateFlaggedFileCommand(std::string_view trimmed, std::string_view cmdlet,
                                        std::string_view command_word) {
  const FlagMap* flags = FlagsFor(command_word);
  // Splitting and joining shrinks runs of white space: cp -R src   dst becomes Copy-Item -Recurse
  // src dst.
  std::vector<std::string> words = Fields(trimmed);
  std::vector<std::string> out{std::string(cmdlet)};
  for (size_t i = 1; i < words.size(); ++i) {
    if (flags) {
      if (auto it = flags->find(words[i]); it != flags->end()) {
        // An empty mapping, such as -l for ls, drops the word.
        if (!it->second.empty()) out.emplace_back(it->second);
        continue;
      }
    }
    out.push_back(words[i]);
  }
  return base::Join(out, " ");
}

std::string rewriteUnixCommandName(std::string_view trimmed, std::string_view cmdlet) {
  std::string_view rest = Rest(trimmed);
  if (rest.empty()) return std::string(cmdlet);
  return std::string(cmdlet) + " " + std::string(rest);
}

std::string translateMkdirForPowerShell(std::string_view trimmed) {
  std::vector<std::string> words = Fields(trimmed);
  if (words.size() >= 2 && words[1] == "-p") {
    std::string_view after = Rest(Rest(trimmed));
    if (after.empty()) return std::string(trimmed);
    return "New-Item -ItemType Directory -Force " + std::string(after);
  }
  return rewriteUnixCommandName(trimmed, "New-Item -ItemType Directory");
}

std::string translateTouchForPowerShell(std::string_view trimmed) {
  std::vector<std::string> words = Fields(trimmed);
  // The path is inserted three times below, so only the form with one unquoted word is rewritten.
  if (words.size() == 2 && words[1].find_first_of("\"'") == std::string::npos) {
    const std::string& x = words[1];
    return "if (Test-Path " + x + ") { (Get-Item " + x + ").LastWriteTime = Get-Date } else { New-Item -ItemType File " +
           x + " | Out-Null }";
  }
  return base::Join(words, " ");
}

std::string translateCommonUnixCommandForPowerShell(std::string_view command) {
  std::string_view t = base::TrimSpace(command);
  if (t.empty()) return std::string(command);
  std::string piped;
  // Must come before the first-word checks, which would translate ls and leave | grep foo behind.
  if (translateSimpleGrepPipeline(t, &piped)) return piped;
  std::vector<std::string> words = Fields(t);
  const std::string& first = words.front();
  if (first == "rm") return translateFlaggedFileCommand(t, "Remove-Item", first);
  if (first == "cp") return translateFlaggedFileCommand(t, "Copy-Item", first);
  if (first == "mv") return translateFlaggedFileCommand(t, "Move-Item", first);
  if (first == "ls") return translateFlaggedFileCommand(t, "Get-ChildItem", first);
  if (first == "cat") return rewriteUnixCommandName(t, "Get-Content");
  if (first == "which") return rewriteUnixCommandName(t, "Get-Command");
  if (first == "pwd") return words.size() == 1 ? "Get-Location" : std::string(command);
  if (first == "mkdir") return translateMkdirForPowerShell(t);
  if (first == "touch") return translateTouchForPowerShell(t);
  // Returns command rather than t, so surrounding white space is kept when nothing is translated.
  return std::string(command);
}

}  // namespace kelvanto::tools::system
