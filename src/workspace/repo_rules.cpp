/*
 * Gathers a repository's rule files into one text for the prompt. LoadRepoRules cleans the
 * repository path, lists candidates in a fixed order, and passes each through SafeCandidatePath
 * and ReadRuleFile, charging the content against a shared byte budget. A candidate that fails is
 * skipped, so the result may be empty but there is no error.
 */
#include "workspace/repo_rules.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "workspace/read_file.h"

namespace kelvanto::workspace {

namespace fs = std::filesystem;

namespace {

// Expects a normalized path with "/" separators, where leading ".." parts have nothing left to
// cancel them. A name such as "..notes" does not match.
bool EscapesUpward(const std::string& generic) {
  return generic == ".." || generic.starts_with("../");
}

// Drops every byte sequence that is not valid UTF-8, such as a character cut in two.
std::string DropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    // A failed decode shows as U+FFFD with width 1. A real U+FFFD in the text takes three bytes
    // and is kept.
    if (!(r == U'\uFFFD' && width == 1)) out.append(s.substr(i, width));
    i += width;
  }
  return out;
}

std::vector<std::string> CursorRuleFiles(const fs::path& repo) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(repo / ".cursor" / "rules", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Looks at the entry itself, so a link to a folder passes here and is dropped later by
    // ReadRuleFile, which follows links.
    if (fs::is_directory(it->symlink_status(type_ec))) continue;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = base::ToLower(std::string_view(name).substr(dot));
    if (ext == ".md" || ext == ".mdc") names.push_back(".cursor/rules/" + name);
  }
  // Directory iteration has no defined order, so sorting keeps the prompt the same between runs.
  std::sort(names.begin(), names.end());
  return names;
}

// The absolute path of a candidate, or nullopt when it could leave the repository.
std::optional<fs::path> SafeCandidatePath(const fs::path& repo, std::string_view rel) {
  std::string_view trimmed = base::TrimSpace(rel);
  if (trimmed.empty()) return std::nullopt;
  fs::path rel_path(trimmed);
  if (rel_path.is_absolute()) return std::nullopt;
  // Normalizing first catches hidden climbs: "a/../../x" becomes "../x".
  if (EscapesUpward(rel_path.lexically_normal().generic_string())) return std::nullopt;
  fs::path abs = (repo / rel_path).lexically_normal();
  fs::path back = abs.lexically_relative(repo);
  if (back.empty() || EscapesUpward(back.generic_string())) return std::nullopt;
  return abs;
}

// The trimmed content within the limit and whether it was cut; nullopt to skip the file.
std::optional<std::pair<std::string, bool>> ReadRuleFile(const fs::path& path, size_t limit) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
  // One byte beyond the limit tells a full file from a cut one: with a limit of 16384, a file of
  // 16384 bytes is whole and one of 16385 is cut.
  std::optional<std::string> data = detail::ReadRegularFile(path, limit + 1);
  if (!data) return std::nullopt;
  bool cut = data->size() > limit;
  if (cut) *data = DropInvalidUTF8(std::string_view(*data).substr(0, limit));
  std::string content(base::TrimSpace(*data));
  if (content.empty()) return std::nullopt;
  return std::make_pair(std::move(content), cut);
}

}  // namespace

RepoRules LoadRepoRules(std::string_view repo_path) {
  RepoRules rules;
  std::string_view trimmed = base::TrimSpace(repo_path);
  if (trimmed.empty()) return rules;
  std::error_code ec;
  fs::path repo = fs::absolute(fs::path(trimmed), ec);
  if (ec) return rules;
  repo = repo.lexically_normal();
  // A trailing slash leaves an empty last part, which is removed here; the root folder has no
  // relative part and stays as it is.
  if (!repo.has_filename() && repo.has_relative_path()) repo = repo.parent_path();
  if (!fs::is_directory(repo, ec)) return rules;

  std::vector<std::string> candidates = {"AGENTS.md", "CLAUDE.md"};
  for (std::string& name : CursorRuleFiles(repo)) candidates.push_back(std::move(name));
  candidates.push_back(".github/copilot-instructions.md");
  candidates.push_back("CONTRIBUTING.md");

  std::string text;
  size_t taken = 0;
  for (const std::string& rel : candidates) {
    if (taken >= kRepoRulesMaxBytes) break;
    std::optional<fs::path> abs = SafeCandidatePath(repo, rel);
    if (!abs) continue;
    // After 42768 bytes taken, 6384 of the 49152 remain, which is then the limit instead of 16384.
    size_t limit = std::min(kRepoRuleFileMaxBytes, kRepoRulesMaxBytes - taken);
    auto read = ReadRuleFile(*abs, limit);
    if (!read) continue;
    const auto& [content, cut] = *read;
    std::string shown = fs::path(rel).generic_string();
    if (!text.empty()) text += "\n\n";
    text += "### " + shown + "\n" + content;
    if (cut) text += "\n\n[truncated]\n";
    rules.files.push_back(std::move(shown));
    // Headings, separators and the truncation marker are not charged, so the final text can exceed
    // the budget slightly.
    taken += content.size();
  }
  rules.text = std::string(base::TrimSpace(text));
  return rules;
}

}  // namespace kelvanto::workspace
