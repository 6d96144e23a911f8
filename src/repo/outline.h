#pragma once
// A compact outline of one source text: its functions, types and declarations found by line
// patterns (Go, JavaScript, TypeScript, Vue), and the template/script/style sections of a
// single-file component.
//
// Stateless; the patterns are compiled once and shared read-only by every thread.
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace kelvanto::repo {

inline constexpr size_t kMaxSignatureBytes = 180;

struct OutlineSymbol {
  std::string kind;
  std::string name;
  int64_t line = 0;
  std::string signature;  // trimmed line, cut to 180 bytes + "..."
};
void to_json(base::Json& j, const OutlineSymbol& s);

struct Section {
  std::string type;  // "template", "script", "style"
  int64_t startLine = 0;
  int64_t endLine = 0;
};
void to_json(base::Json& j, const Section& s);

struct Outline {
  std::string language;
  std::vector<OutlineSymbol> symbols;
  std::vector<Section> sections;
  bool truncated = false;  // more symbols than the maximum
};

// max <= 0 records no symbol and never sets truncated.
Outline outlineSource(std::string_view path, std::string_view text, int64_t max);
std::vector<Section> vueSections(const std::vector<std::string>& lines);

}  // namespace kelvanto::repo
