#pragma once
// Test helpers for the headless host: a WebSocket client speaking the bridge's frames, and
// the kelvanto-host program started in the test's home. Beast stays in the .cpp file.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelvanto::testing {

class BridgeClient {
 public:
  BridgeClient();
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Returns the HTTP status of the handshake: 101 when upgraded. `host` empty: 127.0.0.1:port.
  int Connect(uint16_t port, std::string_view target, std::optional<std::string> origin, std::string host = "");
  void Send(std::string_view text);
  void SendBinary(std::string_view data);
  void Call(int id, std::string_view method, const base::Json& args);
  // The next frame, or nullopt when the connection ended (see CloseCode()).
  std::optional<base::Json> Read();
  // Calls `method` under this client's next id and returns the answer frame; event frames
  // read before it are appended to `events` when given. A connection that ends first, or an
  // answer for another id, fails the test (the first returns null).
  base::Json Ask(std::string_view method, const base::Json& args, std::vector<base::Json>* events = nullptr);
  // The answer's "result"; an answer with an "error" fails the test.
  base::Json Result(std::string_view method, const base::Json& args, std::vector<base::Json>* events = nullptr);
  // The code of the close frame that ended the connection.
  int CloseCode() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int next_id_ = 0;
};

// The first-run setup of the current home, its configuration file replaced by `config` when
// given (a failure fails the test); the default user's id, empty when there is none.
std::string SetUpHome(const std::optional<std::string>& config = std::nullopt);

// The kelvanto-host binary: KV_HOST_PROGRAM when set (ctest sets it), else next to the test
// program at the top of the build folder.
std::string HostProgramPath();

// kelvanto-host running with "--port 0" (or `args`) in the current home, its stdout read up
// to the address line.
class HostProcess {
 public:
  // Starts the program; check ok() and line(). With `with_stderr` its error stream is read
  // with its output, and line() holds what came before the address line when none came
  // (earlier() when it came).
  explicit HostProcess(bool with_stderr = false, std::vector<std::string> args = {"--port", "0"});
  // Kills a program still running (SIGKILL) and reaps it.
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // True when the program printed its address.
  bool ok() const { return port_ != 0; }
  const std::string& line() const { return line_; }
  const std::string& earlier() const { return earlier_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  std::string Bridge() const { return "/bridge?token=" + token_; }

  // Sends the signal and waits for the end; the wait status.
  int Stop(int signal);
  // What the program printed after its address line, up to its end (after Stop).
  std::string RestOfOutput();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string line_;
  std::string earlier_;
  uint16_t port_ = 0;
  std::string token_;
};

}  // namespace kelvanto::testing
