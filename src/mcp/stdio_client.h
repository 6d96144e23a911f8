#pragma once
// The MCP transport over a child process's standard streams: one JSON-RPC message per line.
//
//   auto c = KV_TRY(mcp::Client::Start("files", "npx", {"-y", "some-server"}, {{"TOKEN", t}}));
//   KV_TRY(c->Initialize(ctx));
//   auto tools = KV_TRY(c->ListTools(ctx));
//   Json out = KV_TRY(c->CallTool(ctx, "read", args));
//   Status st = c->Close();
//
// The server runs in a session of its own, under a reaper of its own (executil::Cmd::SetReaper).
// Once the server has ended (or been killed), whatever is left of its tree (what `npx` or
// `sh -c` started, a daemon that made a session of its own, what it orphaned) is sent SIGTERM
// and, after a grace, SIGKILL, so a stopped server leaves no descendants; so does our own
// end, also by SIGKILL.
//
// Every request is bounded (`request_limit`), writes included: a server that never answers or
// stops reading its input cannot hold a caller, Close or shutdown for longer. Once the
// server's output has ended, every request fails at once with the reading error.
//
// The server's own requests are answered at once (see AnswerServerRequest), whatever id they
// carry.
//
// Threads: three background threads per connection (the exit waiter, the stdout reader and
// the stderr drain), and a fourth once the server asks something (the answers' sender). CallTool may run on many threads at once; replies are routed by id.
// The destructor closes the connection when Close was not called and joins the threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "executil/executil.h"
#include "jsonrpc/pending.h"
#include "mcp/transport.h"

namespace kelvanto::mcp {

struct StdioOptions {
  // How long Close waits for the server to end after its input was closed.
  std::chrono::milliseconds close_grace{5'000};
  // How long leftovers of the server's group get between SIGTERM and SIGKILL.
  std::chrono::milliseconds group_grace{2'000};
  // How long one request may take, from its write to its reply.
  std::chrono::milliseconds request_limit{60'000};
  // A stdout line longer than this is skipped, never buffered whole: it fails the call whose
  // id it names, or, naming none, is protocol pollution.
  size_t max_line_bytes = kMaxMessageBytes;
};

class Client final : public Transport {
 public:
  // Starts the server; no MCP message is exchanged yet. `env` is added to the environment
  // snapshot, a configured name replacing the inherited one.
  static Result<std::unique_ptr<Client>> Start(std::string server_name, const std::string& command,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env,
                                               StdioOptions options = {});
  ~Client() override;

  bool Alive() const override;
  std::string Failure() const override;
  Result<Json> CallTool(const Context& ctx, std::string_view name, const Json& arguments) override;
  Status Close() override;
  Status Initialize(const Context& ctx) override;
  Result<std::vector<ToolSchema>> ListTools(const Context& ctx) override;

  // The server's process (and group) id.
  pid_t Pid() const;
  // The room the reader of the server's output keeps for the line it gathers, as of its last
  // read: a large reply's room is given back once the reply is read.
  size_t LineRoom() const { return line_room_.load(std::memory_order_relaxed); }

 private:
  Client(std::string server_name, std::vector<std::string> secrets, StdioOptions options, executil::Cmd cmd);
  Result<Json> SendRequest(const Context& ctx, std::string_view method, const Json* params);
  // Writes one line unless `ctx` ends, `until` passes or Close begins first. A line left half
  // written cannot be taken back: the server's input is then closed.
  Status WriteLine(const Context& ctx, std::string line, Context::TimePoint until);
  void Fail(const Error& err);
  void ReadStdout();
  void DrainStderr();
  void WaitExit();
  void HandleLine(std::string_view line);

  std::string server_name_;
  base::SecretMask secrets_;  // the configured environment's values, masked in what it prints
  StdioOptions options_;
  executil::Cmd cmd_;
  pid_t pid_ = 0;
  int pidfd_ = -1;             // the server, held before it could be reaped
  int stdin_fd_ = -1;          // non-blocking
  int wake_fd_ = -1;  // readable once the readers must stop
  int write_wake_fd_ = -1;  // kicked when a blocked write must look again (Close, cancellation)
  std::atomic<bool> closing_{false};
  std::mutex mu_;  // every write to stdin (one line at a time)
  jsonrpc::IdSource ids_;
  jsonrpc::PendingCalls pending_;
  Answerer answers_;  // to the server's own requests, written like any line
  std::vector<ToolSchema> tools_;

  std::mutex dead_mu_;
  std::condition_variable dead_cv_;
  bool dead_ = false;     // the server's exit has been seen
  bool swept_ = false;    // ... and its group ended and the server reaped
  std::atomic<bool> alive_{true};
  std::atomic<size_t> line_room_{0};
  mutable std::mutex failure_mu_;
  std::string failure_;  // why the connection ended by itself

  std::thread waiter_;
  std::thread reader_;
  std::thread stderr_;
};

}  // namespace kelvanto::mcp
