#pragma once
// Processes of the whole machine by port and pid, read from /proc, and stopping a process
// the registry did not start.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::tools::process {

// One row of /proc/net/tcp or /proc/net/tcp6: the local port and the socket's inode (0 for a
// socket without one, such as a connection in TIME_WAIT).
struct TcpSocket {
  int local_port = 0;
  uint64_t inode = 0;
};
// The rows of the text of /proc/net/tcp or tcp6 (the heading line and malformed rows skipped).
std::vector<TcpSocket> ParseProcNetTCP(std::string_view text);

// The pids holding a TCP socket (IPv4 or IPv6, listening or connected) whose local port is
// `port`, each once, in the order their sockets appear. Processes of other users whose
// descriptors cannot be read are not found. Errors: "port must be positive", and a failure
// to read /proc/net/tcp.
Result<std::vector<int>> lookupPIDsByPort(int port);

// Whether a process with the pid runs (kill(pid, 0) and /proc; a zombie does not).
bool processExists(int pid);

// The refusal text for a pid no tool may stop (system::ProtectedPID).
std::string ProtectedRefusal(int pid);

// SIGTERM to the process and its descendants; with force, SIGKILL to what is left of them
// after at most 800 ms. Ok whether or not the process existed. Errors: "pid must be
// positive", and a refusal for this application, its ancestors and pid 1.
Status stopExternalPID(int pid, bool force);

}  // namespace kelvanto::tools::process
