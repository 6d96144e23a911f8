#pragma once
// Plain-socket helpers for the net tests: what a browser, a stuck client or a silent server
// does on the wire, without the code under test on the other end.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kelvanto::net::testing {

base::UniqueFd Connect(uint16_t port);
bool SendAll(int fd, std::string_view text);
// Reads until `suffix` has come, or the peer closes (returns what came, maybe more).
std::string ReadUntil(int fd, std::string_view suffix);
// Reads to the end of the stream; "" when nothing came. A 20 s receive guard turns a broken
// server into a failure instead of a hang (the caller checks `closed`).
std::string ReadToEnd(int fd, bool* closed);
// A request and its whole answer on a fresh connection that asks to close.
std::string Exchange(uint16_t port, std::string_view request);

// A listening socket on 127.0.0.1 that never accepts: connections sit in its backlog.
class SilentListener {
 public:
  SilentListener();
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

 private:
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace kelvanto::net::testing
