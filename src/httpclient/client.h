#pragma once
// The outbound HTTP client every part of the system uses. Each request goes out on a fresh
// connection with "Connection: close" and the connection is closed after the exchange:
// no connection is ever reused. HTTP/1.1 only, so that header is always on the wire.
//
// Errors read "<Method> \"<url>\": <cause>" (Go style, e.g. Post "http://h/x": ...), with
// a password in the URL masked. Kinds: kCanceled / kDeadline when the context ended
// (the context's own text), kDeadline for the time-outs below, kUnavailable when the
// server could not be reached, kTooLarge for the body cap. A status outside 2xx is not an
// error: the caller reads Response::status.
//
// Time-outs (zero means none; the context always applies on top):
//   connect_timeout   establishing the TCP (and TLS) connection;
//   timeout           the whole exchange, body included (also for streams);
//   response_timeout  from the start until the response head has arrived;
//   idle_timeout      after the response head, any silence between received bytes.
// Blocking calls use `timeout`; streamed answers usually set response_timeout and
// idle_timeout instead, so a long but lively stream is never cut off.
//
// Thread safety: a Client holds only its options; any number of threads may use one
// Client at once (one libcurl handle per request). Callbacks run on the calling thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/request.h"

namespace kelvanto::httpclient {

inline constexpr size_t kDefaultMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kDefaultUserAgent = "kelvanto/1";

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds response_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  // Cap on the body Do collects (zero: no cap). Stream never collects, so it has none.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Follows up to 10 redirects, like the usual HTTP clients: where libcurl reads one (its
  // status code and resolved Location), with libcurl's method rules (301/302 turn a POST into
  // a GET, 303 anything but HEAD). A redirect to another origin (scheme, host, port) is
  // followed only by a request whose headers say nothing about who asks (Accept...,
  // Cache-Control, Content-Type, User-Agent); a request carrying any other header, such as a
  // key, fails with kInvalid "redirect to another origin refused ..." and sends nothing
  // there. A 3xx reply is handed to the callbacks only once it proves not to redirect; its
  // body may hold 1 MiB (more fails with kTooLarge).
  bool follow_redirects = true;
  // Ignore the proxy the environment names (a long-lived stream goes straight to its host).
  bool no_proxy = false;
  // Sent when the request has no User-Agent header.
  std::string user_agent = std::string(kDefaultUserAgent);
};

// Called once with the response head (status and headers, empty body) before the first
// body chunk, or at the end when the body is empty. An error aborts the exchange and is
// returned unchanged.
using HeadersFunc = std::function<Status(const Response& head)>;
// Called with each piece of the body in arrival order. An error aborts the exchange and
// is returned unchanged.
using ChunkFunc = std::function<Status(std::string_view chunk)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Sends the request and reads the whole body (up to max_body_bytes; more fails with
  // kTooLarge "response body exceeds N bytes").
  Result<Response> Do(const Context& ctx, const Request& req) const;

  // Sends the request and hands the body over piece by piece as it arrives. Returns the
  // response head (body empty). When an error comes after on_headers ran, the head and
  // the chunks delivered so far stand; this is how a caller tells a failed send from a
  // failed read.
  Result<Response> Stream(const Context& ctx, const Request& req, const HeadersFunc& on_headers,
                          const ChunkFunc& on_chunk) const;

 private:
  ClientOptions options_;
};

// The transport of every outbound client: see the top of this file.
Client NewNoKeepAliveTransport(ClientOptions options = {});

// "Post", "Get", ... : the method as it starts error texts.
std::string MethodForError(std::string_view method);
// The URL as error texts show it: base::RedactURL (no credentials, query or fragment).
std::string RedactURL(std::string_view url);

}  // namespace kelvanto::httpclient
