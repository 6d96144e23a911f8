#pragma once
// Who may talk to a loopback server. A server that acts for the user is reachable by every
// page the user's browser opens and every local program, so it checks:
//   - the Host header names the server itself (127.0.0.1, [::1] or localhost with PORT): a page on a
//     DNS name rebound to 127.0.0.1 carries its own name there;
//   - the Origin of a WebSocket upgrade is absent (a program, not a page) or the server's own;
//   - the token, where the server hands one out, compared in constant time.
// Immutable once built; safe to share between threads.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvanto::net {

// A request target split into its path and the "token" query parameter (percent-decoded).
struct Target {
  std::string path;
  std::string token;
  bool has_token = false;
};
Target ParseTarget(std::string_view target);

class AccessPolicy {
 public:
  AccessPolicy(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  bool HostAllowed(std::string_view host) const;
  bool OriginAllowed(std::string_view origin, bool present) const;
  // False when the server has no token: nothing matches an empty one.
  bool TokenMatches(std::string_view token) const;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  uint16_t port_;
  std::string token_;
};

}  // namespace kelvanto::net
