// Source text and glob patterns as a model or a repository gives them: the outline keeps its
// limits and orders, sections stay inside the text, and the glob matcher agrees with itself.
#include "base/text.h"
#include "fuzz_check.h"
#include "repo/outline.h"
#include "repo/paths.h"

namespace kv_fuzz_repo_outline {

namespace fuzz = kelvanto::fuzz;
namespace repo = kelvanto::repo;

KV_FUZZ_TARGET(repo_outline) {
  const std::string_view text = fuzz::AsText(data, size);
  const int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;

  for (const char* path : {"a.go", "a.tsx", "a.vue", "a.md"}) {
    const int64_t max = static_cast<int64_t>(size % 5);
    repo::Outline o = repo::outlineSource(path, text, max);
    KV_FUZZ_CHECK(static_cast<int64_t>(o.symbols.size()) <= std::max<int64_t>(max, 0));
    KV_FUZZ_CHECK(!o.truncated || static_cast<int64_t>(o.symbols.size()) == max);
    int64_t last = 0;
    for (const auto& s : o.symbols) {
      KV_FUZZ_CHECK(s.line > last && s.line <= lines);
      last = s.line;
      KV_FUZZ_CHECK(!s.name.empty() && !s.kind.empty());
      KV_FUZZ_CHECK(s.signature.size() <= repo::kMaxSignatureBytes + 3);
    }
    for (const auto& sec : o.sections) {
      KV_FUZZ_CHECK(sec.startLine >= 1 && sec.startLine <= sec.endLine && sec.endLine <= lines);
      KV_FUZZ_CHECK(sec.type == "template" || sec.type == "script" || sec.type == "style");
    }
  }

  // First line: a pattern; second: a path.
  const size_t nl = text.find('\n');
  const std::string_view pattern = text.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const bool match = repo::repoGlobMatch(pattern, path);
  KV_FUZZ_CHECK(match == repo::GlobMatcher(pattern).Match(path));
  const std::string re = repo::globPatternToRegex(pattern);
  KV_FUZZ_CHECK(re.starts_with("^") && re.ends_with("$"));
  // A pattern of plain characters matches itself. Both sides are trimmed of spaces, Unicode
  // ones too, so a pattern of spaces alone is empty and matches nothing.
  if (!kelvanto::base::TrimSpace(pattern).empty() && pattern.find_first_of("*?\\ \t\r\n\v\f") == std::string_view::npos &&
      kelvanto::base::ValidUTF8(pattern)) {
    KV_FUZZ_CHECK(repo::repoGlobMatch(pattern, pattern));
  }
  return 0;
}

}  // namespace kv_fuzz_repo_outline
