#pragma once
// RE2 regular expressions (Go syntax, linear time). Compile once, use from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace kelvanto::base {

class Regex {
 public:
  // Fails with "error parsing regexp: ..." on a bad pattern.
  static Result<Regex> Compile(std::string_view pattern);
  // For patterns written in the program: aborts on a bad pattern.
  static Regex MustCompile(std::string_view pattern);

  // True when the pattern matches anywhere in s.
  bool Match(std::string_view s) const;
  // The leftmost match and its groups (index 0 = whole match); nullopt when none.
  // Groups that did not take part are empty.
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view s) const;
  // Every non-overlapping match, leftmost first (whole matches only).
  std::vector<std::string> FindAll(std::string_view s) const;
  // Every non-overlapping match with its groups.
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view s) const;
  // Byte offsets [begin, end) of every non-overlapping match.
  std::vector<std::pair<size_t, size_t>> FindAllIndex(std::string_view s) const;
  // Replaces every match by fn(groups); groups[0] is the whole match.
  std::string ReplaceAllFunc(std::string_view s,
                             const std::function<std::string(const std::vector<std::string>&)>& fn) const;
  // Replaces every match by the literal text.
  std::string ReplaceAllLiteral(std::string_view s, std::string_view repl) const;
  int NumGroups() const;
  const std::string& Pattern() const { return pattern_; }

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string pattern_;
};

}  // namespace kelvanto::base
