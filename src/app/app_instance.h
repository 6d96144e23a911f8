#pragma once
// The single-instance guard: the running instance listens on a loopback TCP port named in
// "instance.json" of the base data folder; a new launch connects, sends the show command and
// ends when the running instance answers "ok".
//
// Wire protocol, one line each way ending in a line feed; the receiver trims white space:
//   new process -> running instance: kInstanceShowCommand
//   running instance -> new process: kInstanceAck (only after the window was shown)
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app_threads.h"
#include "base/error.h"

namespace kelvanto::app {

inline constexpr std::string_view kInstanceShowCommand = "dbehojoi-qsai-oheb-tzjngs-l3";
inline constexpr std::string_view kInstanceAck = "ok";
inline constexpr std::chrono::milliseconds kInstanceConnectTimeout{250};
// The new process's whole exchange (write and read) after connecting.
inline constexpr std::chrono::milliseconds kInstanceExchangeTimeout{500};
// What the running instance gives each connection to deliver its line and get the answer.
inline constexpr std::chrono::milliseconds kInstanceServeTimeout{1000};
// A longer line is refused: nothing legitimate is longer than the command.
inline constexpr size_t kInstanceMaxLine = 4096;

// "instance.json" in the base data folder.
std::filesystem::path instanceGuardPath();

// One running program per data folder, whichever program it is (the window or the headless
// host): each holds an exclusive lock on "instance.lock" in the base data folder for its whole
// life, and the kernel lets go of it when the process ends, however it ends. The file names
// the holder ("<pid> <program>") so a refused start can say who holds the folder.
inline constexpr std::string_view kDataFolderLockName = "instance.lock";

// The held lock; released when the object goes (or the process ends).
class DataFolderLock {
 public:
  DataFolderLock() = default;
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  ~DataFolderLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The process the lock file names: what a holder wrote after taking the lock.
struct DataFolderHolder {
  pid_t pid = 0;
  std::string program;
};
// Nothing when the file names nobody (missing, empty, not "<pid> <program>").
std::optional<DataFolderHolder> ReadDataFolderHolder();

// Takes the lock of the base data folder for `program` (made when missing). Refused with
// "data folder <folder> is in use by <program> (pid <n>)" when another live process holds
// it, and with "data folder <folder> cannot be locked: <why>" (kind kPermission) when the
// folder cannot be made or the lock file cannot be opened or locked (a foreign owner, mode
// 000, a folder in its place): without the lock a second program could not be told apart.
Result<DataFolderLock> LockDataFolder(std::string_view program);

// How long a launch that finds its data folder held by a window still starting waits for
// that window's guard to answer.
inline constexpr std::chrono::milliseconds kInstanceStartWait{10000};

// A launch refused by LockDataFolder because `program` (a window still starting: its guard
// does not answer yet) holds the folder. Asks the guard again whenever its state file
// changes, until the running window is shown (no lock is returned: this launch ends),
// the folder comes free (its lock is returned: this launch starts) or `limit` passes (the
// refusal). A holder that names another program has no guard to wait for and is refused at
// once, as is a lock that cannot be taken at all.
Result<std::optional<DataFolderLock>> WaitForStartingInstance(std::string_view program, std::chrono::milliseconds limit);

// The user id of the socket that answers a connection from `local` to `remote`, read from a
// kernel socket table (`table`: the text of /proc/net/tcp or tcp6). None when the table lists
// no socket a process holds there (inode 0): a connection not yet accepted, one its answerer
// already closed, and what TIME_WAIT keeps of an earlier one have no owner of their own, and
// the uid the table prints for them (0, root's id, or the listener's, by kernel) names nobody.
std::optional<uid_t> AnsweringSocketOwner(std::string_view table, const sockaddr_storage& local,
                                          const sockaddr_storage& remote);

// Asks a running instance to show its window; true only when it answered "ok". Runs before
// logging is set up, so its records reach only the error stream. Never fails otherwise:
// every problem means "start normally".
bool TrySignalExistingInstance();

// One listener of the guard: a socket on 127.0.0.1 with a port the system chose, its accept
// loop and a thread per connection.
class InstanceListener {
 public:
  static Result<std::unique_ptr<InstanceListener>> Listen();
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }

  // Starts the accept loop (nothing once closed); `on_show` runs on the connection's thread for each show command,
  // before "ok" is written back.
  void Serve(std::function<void()> on_show);
  // Closes the listener: the accept loop ends ("instance guard stopped") and connections
  // still being served are dropped. Waits for those threads. Idempotent.
  void Close();

 private:
  InstanceListener(int listen_fd, int wake_fd, std::string addr);
  void AcceptLoop(std::stop_token stop);
  void HandleConnection(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // readable once Close was called: wakes every wait
  std::string addr_;
  std::function<void()> on_show_;
  std::mutex mu_;  // guards closed_ and accept_thread_
  bool closed_ = false;
  std::jthread accept_thread_;
  BackgroundThreads connections_;
};

}  // namespace kelvanto::app
