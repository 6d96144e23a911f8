/*
 * Finds processes through /proc and stops one by pid. A port lookup takes two steps, since the TCP
 * tables give socket inodes but no pids: matching rows yield inodes, then the descriptor links of
 * the processes are searched for them. Stopping checks the pid first, then pins the process with a
 * pidfd before any signal is sent.
 */
#include "tools/process/proc_lookup.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>

#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "executil/process_tree.h"

namespace kelvanto::tools::process {

namespace {

// The fields are views into `line`, so they are valid only while its text is. Runs of blanks and
// tabs count as one separator and give no empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T* out, int base) {
  // The whole text must be a number: "12a" is refused, although *out then already holds 12.
  // Callers must not use *out after false.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// The socket inodes each process holds, for the inodes asked about; pids in ascending order.
std::map<uint64_t, std::vector<int>> PidsBySocket(const std::set<uint64_t>& inodes) {
  std::map<uint64_t, std::vector<int>> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  std::vector<int> pids;
  while (dirent* e = ::readdir(proc)) {
    int pid = 0;
    if (ParseNumber(std::string_view(e->d_name), &pid, 10) && pid > 0) pids.push_back(pid);
  }
  ::closedir(proc);
  // Directory order is not relied on; sorting gives the ascending pids and a stable result.
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or another user's
    while (dirent* e = ::readdir(fds)) {
      char target[64];
      std::string link = fd_dir + "/" + e->d_name;
      // readlink adds no terminating NUL, so the view below takes its length from n.
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
      uint64_t inode = 0;
      // The prefix "socket:[" has 8 characters and the "]" one more: in "socket:[12345]", 14 long,
      // the number is the 5 characters from position 8.
      if (!ParseNumber(t.substr(8, t.size() - 9), &inode, 10) || !inodes.contains(inode)) continue;
      auto& holders = out[inode];
      // A process may hold one socket under several descriptors. Its descriptors are read in one
      // go, so comparing with the last pid is enough to avoid duplicates.
      if (holders.empty() || holders.back() != pid) holders.push_back(pid);
    }
    ::closedir(fds);
  }
  return out;
}

}  // namespace

std::vector<TcpSocket> ParseProcNetTCP(std::string_view text) {
  std::vector<TcpSocket> out;
  for (const std::string& line : base::Split(text, "\n")) {
    std::vector<std::string_view> f = Fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10 || !f[0].ends_with(":")) continue;
    size_t colon = f[1].rfind(':');
    TcpSocket s;
    // The port is hexadecimal and follows the last colon: "0100007F:1F90" gives 0x1F90, port 8080.
    if (colon == std::string_view::npos || !ParseNumber(f[1].substr(colon + 1), &s.local_port, 16)) continue;
    if (!ParseNumber(f[9], &s.inode, 10)) continue;
    out.push_back(s);
  }
  return out;
}

Result<std::vector<int>> lookupPIDsByPort(int port) {
  if (port <= 0) return Err("port must be positive");
  std::vector<TcpSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(table);
    if (!text) {
      // Without IPv6 there is no tcp6 table; without tcp nothing can be told.
      if (std::string_view(table) == "/proc/net/tcp6" && is(text.error(), ErrorKind::kNotExist)) continue;
      return std::unexpected(text.error());
    }
    for (const TcpSocket& s : ParseProcNetTCP(*text)) {
      // Inode 0 means that no descriptor refers to the socket, so no holder could be found for it.
      if (s.local_port == port && s.inode != 0) sockets.push_back(s);
    }
  }
  std::set<uint64_t> inodes;
  for (const TcpSocket& s : sockets) inodes.insert(s.inode);
  std::map<uint64_t, std::vector<int>> holders = PidsBySocket(inodes);
  std::vector<int> pids;
  // Walking the sockets and not the map keeps table order, IPv4 before IPv6. An inode whose holder
  // could not be read gives an empty list here.
  for (const TcpSocket& s : sockets) {
    for (int pid : holders[s.inode]) {
      if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
  }
  return pids;
}

std::string ProtectedRefusal(int pid) {
  return fmt::format("refusing to stop pid {}: it is this application, one of its parent processes or init", pid);
}

bool processExists(int pid) { return executil::ProcessAlive(pid); }

Status stopExternalPID(int pid, bool force) {
  if (pid <= 0) return Err("pid must be positive");
  if (executil::ProtectedPID(pid)) return Err("{}", ProtectedRefusal(pid));
  // Held from the start, so the forced kill never reaches a process that reused the pid.
  base::UniqueFd root(executil::OpenPidfd(pid));
  if (!root) return Ok();  // no such process
  executil::ProcessTree tree = executil::terminateSystemProcessTree(pid, root.get(), /*own_sessions=*/false);
  // The wait happens only with force; otherwise the call returns once the terminate step is done.
  // The same tree goes to the kill, so descendants found earlier are not lost when their parent
  // has exited.
  if (force && !tree.WaitExited(std::chrono::milliseconds(800))) {
    executil::killSystemProcessTree(pid, root.get(), /*own_sessions=*/false, tree);
  }
  return Ok();
}

}  // namespace kelvanto::tools::process
