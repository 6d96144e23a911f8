#pragma once
// What the headless host decides without touching a socket: who may connect (token, Host
// and Origin checks against DNS rebinding and foreign pages), the Content-Security-Policy
// of its pages, and the WebSocket bridge's handling of the page's frames, which are those of
// rpc/frames.h (a reply's id is null when the call's could not be read).
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/bindings.h"
#include "rpc/events.h"
#include "base/json_fwd.h"

namespace kelvanto::bridge {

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

  // The Host header names this server: 127.0.0.1:PORT or localhost:PORT (a page on a
  // rebound DNS name carries its own name here).
  bool HostAllowed(std::string_view host) const;
  // No Origin (a program, not a browser page) or the host's own origin
  // (http://127.0.0.1:PORT or http://localhost:PORT).
  bool OriginAllowed(std::string_view origin, bool present) const;
  // Compares in constant time.
  bool TokenMatches(std::string_view token) const;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  uint16_t port_;
  std::string token_;
};

// The Content-Security-Policy of the host's HTML: only the host's own scripts, styles and
// images, connections back to its bridge, and the loopback preview server (framed previews
// and their ticket addresses; its port is chosen at each start).
std::string ContentSecurityPolicy(uint16_t port);

// Runs one call frame against the table and gives the reply frame. Malformed frames get an
// error reply ("invalid frame: ..."), with the id when it could be read.
// The call runs under the scope's context (one scope per connected client).
std::string HandleCallFrame(const rpc::Bindings& bindings, const rpc::CallScope& scope, std::string_view frame);
// The same under a scope of its own.
std::string HandleCallFrame(const rpc::Bindings& bindings, std::string_view frame);
// The reply to a frame that is not text.
std::string NonTextFrameReply();

}  // namespace kelvanto::bridge
