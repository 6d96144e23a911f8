// The parts of a web address that tool intents show: the search query it carries and a short
// "host/first/segments" form. Parsing is Boost.URL's; it stays inside this file.
#include <optional>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "agent/tool_intent.h"
#include "base/text.h"

namespace kelvanto::agent {

namespace {

// Query parameters that carry a search engine's query, in order of preference.
constexpr std::string_view kSearchQueryKeys[] = {"q", "wd", "query", "keyword"};

constexpr size_t kAddressChars = 48;

// Addresses written by models and users often hold raw non-ASCII text or blanks
// ("https://www.baidu.com/s?wd=北京 天气"). A strict parser refuses those, so they are
// percent-encoded first, the way a browser does; the decoded query then reads as written.
// Control characters make the address unusable: nullopt.
std::optional<std::string> encodeForParse(std::string_view address) {
  static constexpr std::string_view kEncode = " \"<>\\^`{|}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (char ch : address) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c >= 0x80 || kEncode.find(ch) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string searchQueryFromURL(std::string_view address) {
  const std::optional<std::string> encoded = encodeForParse(address);
  if (!encoded) return "";
  auto parsed = boost::urls::parse_uri_reference(*encoded);
  if (!parsed) return "";
  const auto params = parsed->params();  // decoded, "+" read as a blank
  for (std::string_view key : kSearchQueryKeys) {
    auto it = params.find(boost::urls::string_view(key.data(), key.size()));
    if (it == params.end() || !(*it).has_value) continue;
    const std::string value = (*it).value;
    const std::string_view trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::string describeURL(std::string_view address) {
  const std::optional<std::string> encoded = encodeForParse(address);
  if (encoded) {
    auto parsed = boost::urls::parse_uri_reference(*encoded);
    if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
      // Host and port, as a person reads them in the address bar.
      std::string host = base::ToLower(parsed->encoded_host().decode());
      if (parsed->has_port()) host += ":" + std::string(parsed->port());
      if (host.starts_with("www.")) host.erase(0, 4);
      std::string_view path = parsed->encoded_path();
      while (path.starts_with('/')) path.remove_prefix(1);
      while (path.ends_with('/')) path.remove_suffix(1);
      if (path.empty()) return host;
      size_t cut = path.find('/');
      if (cut != std::string_view::npos) cut = path.find('/', cut + 1);
      return host + "/" + std::string(path.substr(0, cut));
    }
  }
  return truncateForIntent(address, kAddressChars);
}

}  // namespace kelvanto::agent
