#pragma once
// An MCP server of the classic SSE kind on loopback: GET holds the event stream open and first
// announces `endpoint`; a POST is answered 202 and `reply`'s answer to its body goes out as a
// "message" event on the stream.
//
//   ClassicSSEServer server;
//   server.reply = [](const std::string& body) { return R"({"jsonrpc":"2.0","id":1,"result":{}})"; };
//   client.Connect(server.http().URL("/sse"));
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/support/fake_http_server.h"

namespace kelvanto::testing {

class ClassicSSEServer {
 public:
  std::string endpoint = "/messages?session=1";
  // What goes on the stream for a POST body: "" nothing, kEnd ends the stream, "RAW:<bytes>"
  // sends the bytes as they are, anything else one "message" event.
  std::function<std::string(const std::string&)> reply = [](const std::string&) { return std::string(); };
  // A POST for which this holds is answered only when the server stops (its reply still goes
  // to the stream at once).
  std::function<bool(const std::string&)> hold = [](const std::string&) { return false; };

  static constexpr std::string_view kEnd = "END";

  ClassicSSEServer();
  ~ClassicSSEServer();
  ClassicSSEServer(const ClassicSSEServer&) = delete;
  ClassicSSEServer& operator=(const ClassicSSEServer&) = delete;

  // Queues one stream item, read as `reply`'s answers are.
  void Push(std::string item);
  // Ends open streams and held POSTs, then the server.
  void Stop();
  FakeHttpServer& http() { return http_; }
  std::string URL(std::string_view path) const { return http_.URL(path); }

 private:
  void Stream(ResponseWriter& w);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopped_ = false;
  FakeHttpServer http_;  // last: its threads use the members above
};

}  // namespace kelvanto::testing
