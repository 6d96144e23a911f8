#include "base/url.h"

#include <algorithm>

namespace kelvanto::base {

namespace {

// libcurl takes a digit first too ("1ttps://"), so no position is special.
bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where the authority begins. HTTP clients read "scheme:" followed by one to three slashes
// ("https:/h", "https:///h") as the start of one, so the whole run is skipped; without such
// a prefix ("https:user:pw@h", "h:1/x") the text is read as an address typed without a
// scheme, whose authority begins at once.
size_t AuthorityStart(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= ' ') ++i;
  const size_t scheme_at = i;
  while (i < url.size() && IsSchemeChar(url[i])) ++i;
  if (i == scheme_at || i >= url.size() || url[i] != ':') return 0;
  size_t after = i + 1;
  while (after < url.size() && url[after] == '/') ++after;
  return after == i + 1 ? 0 : after;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  constexpr std::string_view kHidden = "xxxxx";
  const size_t start = AuthorityStart(url);
  const size_t auth_end = std::min(url.find_first_of("/?#", start), url.size());
  std::string out(url.substr(0, start));
  const std::string_view authority = url.substr(start, auth_end - start);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += kHidden;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  const std::string_view rest = url.substr(auth_end);
  const size_t hash = rest.find('#');
  const std::string_view before_hash = rest.substr(0, hash);
  const size_t query = before_hash.find('?');
  out += before_hash.substr(0, query);
  if (query != std::string_view::npos) {
    out += '?';
    out += kHidden;
  }
  if (hash != std::string_view::npos) {
    out += '#';
    out += kHidden;
  }
  return out;
}

}  // namespace kelvanto::base
