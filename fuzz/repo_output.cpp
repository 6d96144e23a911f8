// Text the repository tools read from outside: a model's patch, rg's match lines, git's
// porcelain status and diff, and the names a made-up diff quotes. Whatever the text, the checked patch paths stay inside the
// repository and the parsers keep their shapes.
#include "base/text.h"
#include "fuzz_check.h"
#include "repo/diff.h"
#include "repo/paths.h"
#include "repo/patch_paths.h"
#include "repo/search.h"
#include "repo/tools_git.h"

namespace kv_fuzz_repo_output {

namespace fuzz = kelvanto::fuzz;
namespace repo = kelvanto::repo;

KV_FUZZ_TARGET(repo_output) {
  const std::string_view text = fuzz::AsText(data, size);

  if (auto paths = repo::validateRepoPatchPaths("/r", text)) {
    KV_FUZZ_CHECK(std::is_sorted(paths->begin(), paths->end()));
    KV_FUZZ_CHECK(std::adjacent_find(paths->begin(), paths->end()) == paths->end());
    for (const std::string& p : *paths) {
      KV_FUZZ_CHECK(!p.empty() && p.front() != '/' && p != ".." && !p.starts_with("../"));
      KV_FUZZ_CHECK(p.find('\\') == std::string::npos);
      KV_FUZZ_CHECK(repo::safeRepoPath("/r", p).has_value());
    }
  }

  const int64_t max = size % 7;
  auto matches = repo::parseRgMatches(text, max);
  KV_FUZZ_CHECK(max <= 0 || static_cast<int64_t>(matches.size()) <= max);
  for (const auto& m : matches) {
    KV_FUZZ_CHECK(m.path.find('\\') == std::string::npos);
    KV_FUZZ_CHECK(m.snippet.find('\n') == std::string::npos);
    KV_FUZZ_CHECK(text.find(m.snippet) != std::string_view::npos);
  }

  repo::Porcelain st = repo::parsePorcelain(text);
  KV_FUZZ_CHECK(std::is_sorted(st.changes.begin(), st.changes.end()));
  KV_FUZZ_CHECK(std::is_sorted(st.untracked.begin(), st.untracked.end()));

  auto files = repo::parseCodeDiffFiles(text);
  KV_FUZZ_CHECK(files.has_value() != kelvanto::base::IsBlank(text));
  if (files) {
    size_t total = 0;
    for (const auto& f : *files) {
      KV_FUZZ_CHECK(f.diff.starts_with("diff --git ") || f.diff.starts_with("diff --cc ") ||
                    f.diff.starts_with("diff --combined ") || f.diff.starts_with("* Unmerged path "));
      KV_FUZZ_CHECK(!f.path.empty());
      KV_FUZZ_CHECK(f.status == "added" || f.status == "deleted" || f.status == "modified" || f.status == "renamed" ||
                    f.status == "conflicted");
      const auto lines = static_cast<int64_t>(std::count(f.diff.begin(), f.diff.end(), '\n')) + 1;
      KV_FUZZ_CHECK(f.additions >= 0 && f.deletions >= 0 && f.additions + f.deletions <= lines);
      total += f.diff.size();
    }
    KV_FUZZ_CHECK(total <= text.size());
  }

  // A name quoted as git quotes it reads back whole, and is one line.
  const std::string quoted = repo::QuoteGitPath(text);
  KV_FUZZ_CHECK(repo::unquoteGitPath(quoted) == text);
  KV_FUZZ_CHECK(quoted.find('\n') == std::string::npos);
  return 0;
}

}  // namespace kv_fuzz_repo_output
