#include "base/url.h"

#include <algorithm>

#include "base/text.h"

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

// The pieces the redaction hides, as offsets into the address.
struct Layout {
  size_t start = 0;                          // the authority
  size_t at = std::string_view::npos;        // the "@" after the user information
  size_t query = std::string_view::npos;     // the "?"
  size_t hash = std::string_view::npos;      // the "#"
};

Layout Lay(std::string_view url) {
  Layout l;
  l.start = AuthorityStart(url);
  const size_t auth_end = std::min(url.find_first_of("/?#", l.start), url.size());
  if (const size_t at = url.substr(l.start, auth_end - l.start).rfind('@'); at != std::string_view::npos) {
    l.at = l.start + at;
  }
  l.hash = url.find('#', auth_end);
  const size_t query = url.substr(0, l.hash).find('?', auth_end);
  l.query = query;
  return l;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  constexpr std::string_view kHidden = "xxxxx";
  const Layout l = Lay(url);
  std::string out(url.substr(0, l.start));
  size_t from = l.start;
  if (l.at != std::string_view::npos) {
    out += kHidden;
    from = l.at;
  }
  out += url.substr(from, std::min(l.query, l.hash) - from);
  if (l.query != std::string_view::npos) {
    out += '?';
    out += kHidden;
  }
  if (l.hash != std::string_view::npos) {
    out += '#';
    out += kHidden;
  }
  return out;
}

std::vector<std::string> URLSecrets(std::string_view url) {
  const Layout l = Lay(url);
  std::vector<std::string> out;
  if (l.at != std::string_view::npos) {
    const std::string_view info = url.substr(l.start, l.at - l.start);
    out.emplace_back(info);
    for (std::string& part : Split(info, ":")) out.push_back(std::move(part));
  }
  if (l.query != std::string_view::npos) {
    const std::string_view query = url.substr(l.query + 1, std::min(l.hash, url.size()) - l.query - 1);
    for (const std::string& pair : Split(query, "&")) {
      const size_t eq = pair.find('=');
      const std::string value = eq == std::string::npos ? pair : pair.substr(eq + 1);
      out.push_back(value);
      if (auto decoded = PercentDecode(value, /*plus_is_space=*/true); decoded && *decoded != value) {
        out.push_back(std::move(*decoded));
      }
    }
  }
  std::erase_if(out, [](const std::string& s) { return s.empty(); });
  return out;
}

std::string URLUserInfo(std::string_view url) {
  const Layout l = Lay(url);
  if (l.at == std::string_view::npos) return {};
  return std::string(url.substr(l.start, l.at - l.start));
}

}  // namespace kelvanto::base
