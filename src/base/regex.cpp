#include "base/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace kelvanto::base {

namespace {

RE2::Options GoOptions() {
  // RE2's defaults already follow Go's regexp: UTF-8, leftmost-first (not longest) matches,
  // Perl classes and \b, '.' not matching a line feed, ^ and $ at the text's ends.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  o.set_posix_syntax(false);
  o.set_log_errors(false);
  // Go has no program size limit; allow larger patterns than RE2's 8 MB default.
  o.set_max_mem(64 << 20);
  return o;
}

using Span = std::pair<size_t, size_t>;

// Runs the search Go's way over the whole text: after a match the next search starts at its
// end, an empty match advances by one rune, and an empty match right where the previous match
// ended is not reported. fn gets the groups of each reported match (index 0 = whole match).
template <class Fn>
void EachMatch(const RE2& re, std::string_view s, Fn fn) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  const re2::StringPiece text(s.data(), s.size());
  size_t pos = 0;
  bool have_prev = false;
  size_t prev_end = 0;
  while (pos <= s.size()) {
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t begin = static_cast<size_t>(groups[0].data() - s.data());
    size_t end = begin + groups[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match.
      if (have_prev && begin == prev_end) accept = false;
      size_t width = 0;
      if (pos < s.size()) DecodeRune(s, pos, &width);
      pos += width > 0 ? width : 1;
    } else {
      pos = end;
    }
    have_prev = true;
    prev_end = end;
    if (accept) fn(groups);
  }
}

std::vector<std::string> ToStrings(const std::vector<re2::StringPiece>& groups) {
  std::vector<std::string> out;
  out.reserve(groups.size());
  // A group that took no part has a null data pointer and comes out empty.
  for (const auto& g : groups) out.emplace_back(g.data() ? std::string(g.data(), g.size()) : std::string());
  return out;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern) {
  auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), GoOptions());
  if (!re->ok()) return Err("error parsing regexp: {}", re->error());
  // RE2 accepts a name used by two groups; Go refuses it.
  if (re->CapturingGroupNames().size() != re->NamedCapturingGroups().size()) {
    return Err("error parsing regexp: duplicate capture group name");
  }
  Regex r;
  r.re_ = std::move(re);
  r.pattern_ = std::string(pattern);
  return r;
}

Regex Regex::MustCompile(std::string_view pattern) {
  Result<Regex> r = Compile(pattern);
  if (!r) {
    std::fprintf(stderr, "kelvanto: regexp: Compile(%s): %s\n", Quote(pattern).c_str(), r.error().text().c_str());
    std::abort();
  }
  return std::move(*r);
}

bool Regex::Match(std::string_view s) const {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view s) const {
  const int ngroups = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  if (!re_->Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, groups.data(), ngroups)) {
    return std::nullopt;
  }
  return ToStrings(groups);
}

std::vector<std::string> Regex::FindAll(std::string_view s) const {
  std::vector<std::string> out;
  EachMatch(*re_, s, [&](const std::vector<re2::StringPiece>& g) { out.emplace_back(g[0].data(), g[0].size()); });
  return out;
}

std::vector<std::vector<std::string>> Regex::FindAllSubmatch(std::string_view s) const {
  std::vector<std::vector<std::string>> out;
  EachMatch(*re_, s, [&](const std::vector<re2::StringPiece>& g) { out.push_back(ToStrings(g)); });
  return out;
}

std::vector<std::pair<size_t, size_t>> Regex::FindAllIndex(std::string_view s) const {
  std::vector<Span> out;
  EachMatch(*re_, s, [&](const std::vector<re2::StringPiece>& g) {
    size_t begin = static_cast<size_t>(g[0].data() - s.data());
    out.emplace_back(begin, begin + g[0].size());
  });
  return out;
}

std::string Regex::ReplaceAllFunc(
    std::string_view s, const std::function<std::string(const std::vector<std::string>&)>& fn) const {
  std::string out;
  size_t last = 0;
  EachMatch(*re_, s, [&](const std::vector<re2::StringPiece>& g) {
    size_t begin = static_cast<size_t>(g[0].data() - s.data());
    out.append(s.substr(last, begin - last));
    out += fn(ToStrings(g));
    last = begin + g[0].size();
  });
  out.append(s.substr(last));
  return out;
}

std::string Regex::ReplaceAllLiteral(std::string_view s, std::string_view repl) const {
  std::string out;
  size_t last = 0;
  EachMatch(*re_, s, [&](const std::vector<re2::StringPiece>& g) {
    size_t begin = static_cast<size_t>(g[0].data() - s.data());
    out.append(s.substr(last, begin - last));
    out.append(repl);
    last = begin + g[0].size();
  });
  out.append(s.substr(last));
  return out;
}

int Regex::NumGroups() const { return re_->NumberOfCapturingGroups(); }

}  // namespace kelvanto::base
