#pragma once
// Scans of the repository's source files shared by the symbol, definition and reference tools.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "repo/paths.h"

namespace kelvanto::tools::repo {

// No source file is examined beyond its first 512 KiB.
inline constexpr int64_t kSourceReadCap = 524288;

// Visits the source files at or below `start` in walk order (generated folders below the
// start skipped; unreadable files, non-regular files and links out of the repository left
// out) until `visit` returns false. Fails only when the start cannot be inspected.
Status ScanSourceFiles(const std::string& root, const kelvanto::repo::SafePath& start,
                       const std::function<bool(const std::string& rel, const std::string& text)>& visit);

struct SymbolScan {
  std::vector<base::Json> hits;
  std::vector<std::string> paths;  // of the hits
  bool truncated = false;
};
// Definitions whose name equals the symbol case-insensitively, at most `limit` (<= 0: 50).
Result<SymbolScan> scanRepoSymbols(const std::string& root, std::string_view path, std::string_view symbol,
                                   int64_t limit);
// Lines holding the symbol as a whole word, without rg.
Result<SymbolScan> scanTextReferences(const std::string& root, std::string_view path, std::string_view symbol,
                                      int64_t limit);

// "\b<symbol with every regular-expression character escaped>\b".
std::string WholeWordPattern(std::string_view symbol);

}  // namespace kelvanto::tools::repo
