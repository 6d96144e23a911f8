#pragma once
// What a repository holds, for a model choosing files to read: languages by size, package
// managers, build, test and entry-point files, and the git state.
//
// Stateless: any thread may call these at any time.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::repo {

inline constexpr size_t kMaxStatsFiles = 20000;
inline constexpr size_t kMaxStatsTestFiles = 100;

// {"root", "branch", "dirty", "languages", "packageManagers", "buildFiles", "testFiles",
// "entrypoints", "git", "truncated"}. Counts the first 20,000 files in walk order; later ones
// only set "truncated".
Result<base::Json> collectRepoStats(const Context& ctx, std::string_view root);

// The language label of a path by its lower-cased extension; "Other" when none is known.
std::string languageForPath(std::string_view path);
bool repoTestFile(std::string_view path);
// A file the symbol tools scan: .go .js .ts .tsx .jsx .mjs .cjs .vue.
bool repoSourceFile(std::string_view path);

}  // namespace kelvanto::repo
