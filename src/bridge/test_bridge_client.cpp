/*
 * Drives a host from a test, both over a blocking WebSocket and as a child process. Requests go
 * out as JSON frames with an id, and the answer is picked from a stream that event frames share,
 * so a call is read to its answer before the next one starts. The process side forks the host with
 * a pipe, reads up to the address line and takes from it the port and token a client needs to
 * connect. Leftover output can be read to its end once the host has exited.
 */
#include "bridge/test_bridge_client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "config/paths.h"

namespace kelvanto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Json;

struct BridgeClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

BridgeClient::BridgeClient() : impl_(std::make_unique<Impl>()) {}
BridgeClient::~BridgeClient() = default;

int BridgeClient::Connect(uint16_t port, std::string_view target, std::optional<std::string> origin,
                          std::string host) {
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  websocket::response_type res;
  beast::error_code ec;
  // With an error code passed in, a refused upgrade returns its HTTP status instead of throwing;
  // the TCP connect above does throw on failure.
  impl_->ws.handshake(res, host.empty() ? fmt::format("127.0.0.1:{}", port) : host, target, ec);
  return res.result_int();
}

void BridgeClient::Send(std::string_view text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void BridgeClient::SendBinary(std::string_view data) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(data));
}

void BridgeClient::Call(int id, std::string_view method, const Json& args) {
  Send(base::DumpJson(Json{{"id", id}, {"method", method}, {"args", args}}));
}

std::optional<Json> BridgeClient::Read() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  impl_->ws.read(buffer, ec);
  if (ec) return std::nullopt;
  auto frame = base::ParseJson(beast::buffers_to_string(buffer.data()));
  EXPECT_TRUE(frame.has_value());
  return frame ? std::optional<Json>(*frame) : std::nullopt;
}

Json BridgeClient::Ask(std::string_view method, const Json& args, std::vector<Json>* events) {
  // The first id is 1. Any frame with an "event" member is set aside, so the first one without it
  // is taken as the answer.
  const int id = ++next_id_;
  Call(id, method, args);
  while (auto frame = Read()) {
    if (frame->contains("event")) {
      if (events != nullptr) events->push_back(std::move(*frame));
      continue;
    }
    EXPECT_EQ((*frame)["id"], id) << method;
    return std::move(*frame);
  }
  ADD_FAILURE() << method << ": the connection ended";
  return Json();
}

Json BridgeClient::Result(std::string_view method, const Json& args, std::vector<Json>* events) {
  Json frame = Ask(method, args, events);
  if (!frame.is_object()) return Json();
  EXPECT_FALSE(frame.contains("error")) << method << ": " << frame;
  return frame["result"];
}

int BridgeClient::CloseCode() const { return static_cast<int>(impl_->ws.reason().code); }

void BridgeClient::Close() { impl_->ws.close(websocket::close_code::normal); }

std::string SetUpHome(const std::optional<std::string>& config) {
  auto cfg = config::EnsureSetup();
  EXPECT_TRUE(cfg) << cfg.error().text();
  if (cfg && config) {
    EXPECT_TRUE(base::WriteFile(*cfg, *config));
  }
  return config::DefaultUserUUID().value_or("");
}

std::string HostProgramPath() {
  const char* env = std::getenv("KV_HOST_PROGRAM");
  if (env) return env;
  // Two folders up from the test program's own: /b/src/bridge/t gives /b/kelvanto-host.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../kelvanto-host")
      .lexically_normal()
      .string();
}

HostProcess::HostProcess(bool with_stderr, std::vector<std::string> args) {
  const std::string program = HostProgramPath();
  // Hosts of tests that run at the same time share one keyring: each test program's hosts keep
  // their keys under a service of their own. Built before the fork, which may not allocate.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("KELVANTO_SECRET_SERVICE=")) env_text.emplace_back(*e);
  }
  env_text.push_back("KELVANTO_SECRET_SERVICE=kelvanto-test-" + std::to_string(getpid()));
  // These pointers refer into env_text's strings, so env_text must not grow or go away before
  // execve.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (with_stderr) dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the test program, and Stop then reports status 127.
    _exit(127);
  }
  // The parent must drop its write end, or reads would never see the end of the pipe after the
  // host exits.
  close(out[1]);
  out_ = out[0];
  if (pid_ < 0) return;
  const std::string prefix = "kelvanto-host listening on http://127.0.0.1:";
  // With the error stream, its records come first: read on to the address line (or the end).
  for (;;) {
    // Read one byte at a time so nothing past the newline is consumed; RestOfOutput continues from
    // exactly there.
    line_.clear();
    char c;
    bool more = false;
    while ((more = read(out_, &c, 1) == 1) && c != '\n') line_.push_back(c);
    if (!with_stderr || line_.starts_with(prefix) || !more) break;
    earlier_ += line_ + "\n";
  }
  if (!line_.starts_with(prefix)) line_ = earlier_ + line_;
  const size_t token_at = line_.find("/?token=");
  if (!line_.starts_with(prefix) || token_at == std::string::npos) return;
  // A line ending in ":4321/?token=ab" gives port 4321 and token "ab"; the 8 below is the length
  // of "/?token=".
  port_ = static_cast<uint16_t>(std::stoi(line_.substr(prefix.size(), token_at - prefix.size())));
  token_ = line_.substr(token_at + 8);
}

HostProcess::~HostProcess() {
  if (pid_ > 0) (void)Stop(SIGKILL);
  if (out_ >= 0) close(out_);
}

int HostProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the pid may belong to another process, so it is forgotten: a second Stop returns
  // -1 and the destructor sends no signal.
  pid_ = -1;
  return status;
}

std::string HostProcess::RestOfOutput() {
  std::string rest;
  char c;
  while (out_ >= 0 && read(out_, &c, 1) == 1) rest.push_back(c);
  return rest;
}

}  // namespace kelvanto::testing
