#include "net/access_policy.h"

#include <fmt/format.h>

#include "base/text.h"

namespace kelvanto::net {
namespace {

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Target ParseTarget(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q == std::string_view::npos) return t;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key == "token" && !t.has_token) {
      t.has_token = true;
      t.token = eq == std::string_view::npos ? std::string() : base::PercentDecodeLenient(pair.substr(eq + 1), true);
    }
  }
  return t;
}

bool AccessPolicy::HostAllowed(std::string_view host) const {
  std::string port = fmt::format(":{}", port_);
  if (host.size() <= port.size() || host.substr(host.size() - port.size()) != port) return false;
  std::string_view name = host.substr(0, host.size() - port.size());
  return name == "127.0.0.1" || name == "[::1]" || EqualsAsciiNoCase(name, "localhost");
}

bool AccessPolicy::OriginAllowed(std::string_view origin, bool present) const {
  if (!present) return true;
  return origin == fmt::format("http://127.0.0.1:{}", port_) ||
         origin == fmt::format("http://localhost:{}", port_);
}

bool AccessPolicy::TokenMatches(std::string_view token) const {
  if (token_.empty() || token.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ token_[i]);
  return diff == 0;
}

}  // namespace kelvanto::net
