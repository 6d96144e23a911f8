#pragma once
// Inside of a Cmd, shared by the files of this module only.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/unique_fd.h"
#include "executil/executil.h"

namespace kelvanto::executil {

using base::UniqueFd;


// A descriptor that becomes readable when the process exits; -1 on kernels without one.
// (Called through syscall: this glibc's <sys/pidfd.h> lacks C linkage for C++.)
inline int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// One stream the reader thread serves: text fed to the child's stdin or output handed to a sink.
struct IoChannel {
  UniqueFd fd;
  bool is_input = false;
  std::string text;  // input: what is left to write from `offset`
  size_t offset = 0;
  std::function<void(std::string_view)> sink;  // output
};

struct Cmd::State {
  // --- Configuration.
  std::string path;
  std::vector<std::string> args;
  std::optional<Error> lookup_error;
  std::filesystem::path dir;
  std::optional<std::vector<std::string>> env;
  Stream in, out, err;
  std::optional<Context> ctx;
  std::chrono::milliseconds cancel_grace{0};
  std::chrono::milliseconds wait_delay{0};
  int death_signal = 0;
  bool reaper = false;
  std::chrono::milliseconds reaper_grace{0};
  bool reaper_keeps_tree = false;

  // --- Run state, written by Start before any other thread looks at it.
  bool started = false;
  bool waited = false;
  bool released = false;
  pid_t pid = 0;          // the child we wait for: the reaper, or the program itself
  pid_t program_pid = 0;  // the program (Pid)
  UniqueFd pidfd;  // of `pid`; empty when the kernel gives none; then exits are polled
  // Of the inner keeper, which ends the tree should the keeper we started be killed.
  UniqueFd inner_pidfd;
  // Of the program under a reaper, for ProgramExited; program_gone when it had already
  // ended and been reaped when Start looked.
  UniqueFd program_pidfd;
  bool program_gone = false;
  UniqueFd stdin_pipe, stdout_pipe, stderr_pipe;
  std::string captured_out, captured_err;
  bool has_status = false;
  int wait_status = 0;

  // Guards `reaped` and `ending`: once the child is reaped its id may name another process
  // group, so no signal is sent after that.
  std::mutex mu;
  bool reaped = false;
  bool ending = false;  // we are ending the command: reaping also kills what is left of the group

  // Reader thread for Capture, Writer and Text streams.
  std::thread io;
  UniqueFd io_wake;  // eventfd; a write makes the reader stop at once
  bool io_cut = false;  // the reader stopped before end of file

  // Context watcher.
  std::thread watcher;
  std::mutex watch_mu;
  std::condition_variable watch_cv;
  bool watch_done = false;
  bool ctx_ended = false;
  std::optional<std::stop_callback<std::function<void()>>> ctx_callback;
  std::atomic<bool> ctx_signalled{false};
  Error ctx_error;  // set before ctx_signalled

  // Sends sig to the whole process group (with a reaper: the whole tree; SIGKILL becomes the
  // reaper's kill signal) unless the child was reaped. `end` marks the command as being ended
  // (context, Stop, Kill), so that Reap sweeps the group.
  void Signal(int sig, bool end);
  // Waits without reaping until the child has exited; false when `timeout` passed first.
  bool WaitExitFor(std::chrono::milliseconds timeout);
  // Blocks until the child has exited, then reaps it.
  void Reap();
  void StartReader(std::vector<IoChannel> channels);
  void StopReader();  // cuts the reader short and joins it
  void StartWatcher();
  void StopWatcher();
};

// --- The reaper (reaper.cpp; the program itself is reaper_main.cpp).
// The reaper program: next to our own program, else where the build put it. Empty when
// neither is there.
const std::string& ReaperProgram();
// Sent to a reaper instead of SIGKILL, which would leave its tree to init.
int ReaperKillSignal();
// Signals after which a stopped process is sent SIGCONT, so that it ends now, running its own
// clean-up, rather than at a later SIGKILL (or never, when none comes).
inline bool EndsProcess(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT || sig == SIGKILL;
}
// A reaper's parent-death signal.
int ReaperParentGoneSignal();
// Running reapers, for endAllLeftovers; Start tracks one, Reap forgets it.
void TrackReaper(pid_t pid, int pidfd);
void UntrackReaper(pid_t pid);
// A released child is still ours to reap once it ends; Start reaps those that ended.
void KeepAfterExit(pid_t pid);
void ReapReleased();

// The reader thread's loop (io.cpp).
void RunReader(Cmd::State* s, std::vector<IoChannel> channels);

}  // namespace kelvanto::executil
