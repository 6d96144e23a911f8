#pragma once
// Child processes: the one way the system starts another program.
//
// Every child runs in a session (and so a process group) of its own, with a clean signal
// mask, default signal actions, no descriptors but 0-2 and stdin from /dev/null unless set.
// Whatever ends a command (a cancelled context, Stop, Kill) ends its whole group, so a
// shell's background jobs and a package runner's children go with it, and no child ever
// reads or stops on our terminal.
//
//   auto cmd = executil::CommandContext(ctx, "git", {"-C", root, "status"});
//   cmd.SetStdout(executil::Stream::Capture());
//   Status st = cmd.Run();
//
// A Cmd is used from one thread (configure, Start, Wait); Pid, Stop and Kill may be called
// from any thread at any time, also while another thread is in Wait.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::executil {

// What becomes of what a command started under a reaper (Cmd::SetReaper) once the program
// itself has exited: ended with it, or kept until a signal for the command ends it.
enum class TreeAfterExit { kEnd, kKeep };

// Where one standard stream of the child goes. The default for all three is /dev/null.
class Stream {
 public:
  enum class Kind { kNull, kInherit, kPipe, kCapture, kWriter, kText, kFile, kFd, kStdout };
  using WriterFn = std::function<void(std::string_view chunk)>;

  static Stream Null();
  // Our own stream of the same number.
  static Stream Inherit();
  // A pipe whose other end the caller uses after Start (StdinPipe, StdoutPipe, StderrPipe).
  static Stream Pipe();
  // stdout/stderr: collected into CapturedStdout/CapturedStderr while the child runs.
  static Stream Capture();
  // stdout/stderr: each chunk read is handed to fn, on the command's reader thread, one call
  // at a time (also when stdout and stderr share one fn). fn must not throw.
  static Stream Writer(WriterFn fn);
  // stdin: the child reads this text, then end of file.
  static Stream Text(std::string data);
  // stdin reads the file; stdout/stderr create it (mode 0600) and truncate it or append.
  static Stream File(std::filesystem::path path, bool append = false);
  // A descriptor that stays the caller's (one end of its own pipe, a log file).
  static Stream Fd(int fd);
  // stderr only: the same place as stdout (2>&1), so both interleave as written.
  static Stream ToStdout();

  Kind kind() const { return kind_; }

 private:
  friend class Cmd;
  Kind kind_ = Kind::kNull;
  std::string text_;
  std::filesystem::path path_;
  bool append_ = false;
  int fd_ = -1;
  WriterFn writer_;
};

class Cmd {
 public:
  Cmd(Cmd&&) noexcept;
  Cmd& operator=(Cmd&&) noexcept;
  // A child that was started and neither waited for nor released is killed (whole group)
  // and reaped here, so a forgotten command leaves neither a running process nor a zombie.
  ~Cmd();

  // --- Set before Start.
  // Working folder of the child; ours when not set.
  Cmd& SetDir(std::filesystem::path dir);
  // The child's whole environment as "NAME=value" entries; when not set, the current
  // environment snapshot (base/env.h) as it is at Start.
  Cmd& SetEnv(std::vector<std::string> env);
  Cmd& SetStdin(Stream s);
  Cmd& SetStdout(Stream s);
  Cmd& SetStderr(Stream s);
  // What ending the context does: zero (the default) sends SIGKILL to the group at once;
  // otherwise SIGTERM first and SIGKILL after this grace period unless the child was reaped
  // (members of the group still alive then are killed as it is reaped).
  Cmd& SetCancelGrace(std::chrono::milliseconds grace);
  // After the child exits, wait at most this long for captured output to reach end of file,
  // then stop reading (a background job of a shell may hold the pipe open for hours).
  // Zero (the default) waits for end of file. A child that exited 0 but whose output was cut
  // makes Wait fail with "exec: WaitDelay expired before I/O complete".
  Cmd& SetWaitDelay(std::chrono::milliseconds delay);

  // The child gets `sig` when the application ends, however it ends (also by SIGKILL), and
  // also after Release. The kernel sends it when the *thread* that started the child ends, so
  // such a child is started by one thread that lasts as long as the process, whichever thread
  // calls Start (and by fork, as posix_spawn cannot set it). Without a reaper only the child
  // gets it, not what the child starts; with one (SetReaper) the reaper sends it to the whole
  // tree, and SIGKILL after the reaper's grace. Zero (the default): none (SIGTERM under a
  // reaper).
  Cmd& SetParentDeathSignal(int sig);
  // The program runs under a reaper of its own: a small program (kelvanto-reaper, next to
  // ours) that is the subreaper for this command alone. What the program's descendants orphan
  // (a double fork, `setsid -f`, `nohup`) comes to the reaper, however far it escaped the
  // program's session, environment and descriptors, and never to us, so no other command's
  // end touches it.
  // Signals for the command (Signal, Stop, the context's end) go to its whole tree; once the
  // program has exited, the reaper sends SIGTERM to what is left and SIGKILL `grace` later,
  // and exits with the program's status when nothing is left: Wait returns once the command's
  // whole tree has ended. (A program killed by a signal reads the same, without "core
  // dumped".) When we end, also by SIGKILL, the reaper ends the tree (SetParentDeathSignal).
  // Pid stays the program's; its session and group are its own, as without a reaper.
  // With kKeep, what the program left (a server it started in the background before it
  // returned) lives on after it: Wait returns once that tree has ended by itself or was ended
  // for the command (Stop, Kill, the context's end, the application's). A signal (Signal)
  // only asks: what ignores it lives on.
  // Nothing of the command shows in the reaper's arguments, and should the reaper be killed
  // or stopped by someone else, the tree still ends as it would have.
  Cmd& SetReaper(std::chrono::milliseconds grace, TreeAfterExit after = TreeAfterExit::kEnd);

  // The program to run: the PATH match found when the command was made, or the name as given.
  const std::string& Path() const;
  // The argument vector; Args()[0] is the program name as given.
  const std::vector<std::string>& Args() const;

  // Starts the child. Fails with `exec: "x": executable file not found in $PATH` when the
  // program was not found, "fork/exec <path>: <reason>" when it cannot be executed, and the
  // context's error when the context already ended.
  Status Start();
  // Waits for the child to exit and for captured output to end, and reaps it. Ok for exit
  // status 0; otherwise "exit status N" or "signal: <name>". When the context ended while the
  // child ran, the error keeps that text ("signal: killed") and carries the context's kind
  // (kCanceled or kDeadline); a child that still exited 0 gives the context's own error.
  // A second call fails with "exec: Wait was already called".
  Status Wait();
  Status Run();  // Start, then Wait
  // Run with stdout captured; the captured text on success.
  Result<std::string> Output();
  // Run with stdout and stderr captured together, interleaved as written.
  Result<std::string> CombinedOutput();

  // Our end of a Pipe stream, or -1. The descriptors stay owned by the Cmd and are closed
  // when it is destroyed (not by Wait), so reader threads may run until end of file.
  // Writing to a child that has gone raises SIGPIPE unless the process ignores it.
  int StdinPipe() const;
  int StdoutPipe() const;
  int StderrPipe() const;
  // Closes our end of the stdin pipe: the child reads end of file.
  void CloseStdin();

  // What Capture collected; complete once Wait returned.
  const std::string& CapturedStdout() const;
  const std::string& CapturedStderr() const;

  // The program's process id, equal to the id of its process group and session; 0 before
  // Start.
  pid_t Pid() const;
  // The exit status once Wait returned; -1 before that or when a signal ended the child.
  int ExitCode() const;
  // Whether the program itself has exited. Under a reaper Wait returns later, once the rest
  // of its tree has ended too. False before Start.
  bool ProgramExited();

  // Polite stop: SIGTERM to the group, wait up to `grace` for the child to exit, then
  // SIGKILL to whatever of the group is left. Does not reap; call Wait. Ok (doing nothing)
  // once the child was reaped. After Stop, Kill or the end of the context, Wait also kills
  // group members that outlived the child, so an ended command leaves nothing behind.
  Status Stop(std::chrono::milliseconds grace);
  // SIGKILL to the whole group. Does not reap; call Wait. Ok once the child was reaped.
  Status Kill();
  // Sends sig (SIGTERM for a stop without force) to the whole group (under a reaper: the
  // whole tree); Ok once reaped. Members that outlive the child are left alone.
  Status Signal(int sig);
  // Lets the child outlive this object and us: the context no longer kills it and the
  // destructor neither kills nor reaps it (a later Start reaps it once it has ended). For
  // programs that must survive the application; endAllLeftovers leaves it alone.
  void Release();

  struct State;

 private:
  explicit Cmd(std::unique_ptr<State> s);
  friend Cmd Command(std::string_view program, std::vector<std::string> args);
  friend Cmd CommandContext(const Context& ctx, std::string_view program,
                            std::vector<std::string> args);
  std::unique_ptr<State> s_;
};

// Finds an executable like a shell does. A name holding "/" is checked as is; otherwise each
// folder of PATH in the current environment snapshot is tried in order. Errors: `exec: "x": executable file not found in $PATH`
// (kind kNotExist), and `exec: "x": cannot run executable found relative to current
// directory` when the only match is in a relative PATH entry (such as an empty one).
Result<std::string> LookPath(std::string_view file);

// A command for the program (looked up on PATH now) and its arguments. Never fails; a
// lookup failure is reported by Start.
Cmd Command(std::string_view program, std::vector<std::string> args = {});
// The same, bound to the context: when the context ends while the child runs, its whole
// process group is killed (see SetCancelGrace).
Cmd CommandContext(const Context& ctx, std::string_view program,
                   std::vector<std::string> args = {});

// At the end of the application: every command still running under a reaper (SetReaper),
// with its whole tree; SIGTERM, then SIGKILL to what is left after `grace`. Returns once they
// have ended or a further `grace` passed. What was started without a reaper, or released, is
// left alone.
void endAllLeftovers(std::chrono::milliseconds grace);

}  // namespace kelvanto::executil
