#include "base/url.h"

#include <algorithm>

namespace kelvanto::base {

std::string RedactURL(std::string_view url) {
  constexpr std::string_view kHidden = "xxxxx";
  size_t start = 0;
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos &&
                                             url.find_first_of("/?#") == scheme + 1) {
    start = scheme + 3;
  }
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
