#pragma once
// Plain values of one HTTP exchange: the request a caller builds (headers kept in the order
// given, an in-memory body or a multipart form) and the response it gets back.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::httpclient {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Header names compare without regard to ASCII letter case.
bool HeaderNameEqual(std::string_view a, std::string_view b);
// The value of the first header with that name; nullopt when there is none.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);

// A multipart/form-data body. Files given by path are read while the request is sent, so
// large uploads are never held in memory; a file that cannot be opened fails the request.
class Multipart {
 public:
  struct Part {
    std::string name;
    std::string filename;      // empty for a plain field
    std::string content_type;  // empty for a plain field
    std::string data;          // field value or in-memory file contents
    std::optional<std::filesystem::path> path;  // set for a file read from disk
  };

  Multipart& AddField(std::string name, std::string value);
  Multipart& AddFile(std::string name, std::string filename, std::string data,
                     std::string content_type = "application/octet-stream");
  // The file name sent is the path's last element unless one is given.
  Multipart& AddFileFromPath(std::string name, std::filesystem::path path,
                             std::string content_type = "application/octet-stream",
                             std::string filename = {});

  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

struct Request {
  std::string method = "GET";  // upper case, as sent
  std::string url;
  Headers headers;             // sent in this order; "Connection" is always replaced by close
  std::string body;
  std::optional<Multipart> multipart;  // when set it is the body (the "body" field must be empty)

  // Replaces every header of that name with one holding the value.
  Request& SetHeader(std::string_view name, std::string value);
  Request& AddHeader(std::string name, std::string value);
};

struct Response {
  int status = 0;       // 200
  std::string reason;   // "OK"; may be empty
  std::string proto;    // "HTTP/1.1"
  Headers headers;      // of the final response when redirects were followed
  std::string body;     // empty for streamed exchanges

  std::optional<std::string_view> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
  bool ok() const { return status >= 200 && status < 300; }
};

// The wait a refused reply's Retry-After header asks for: a number of seconds, or an HTTP
// date counted from `now` (a date already past asks for no wait). nullopt when the reply has
// no such header or its value is neither form. Very large waits are held at one year.
std::optional<std::chrono::seconds> RetryAfter(const Response& reply, std::chrono::system_clock::time_point now);

// Builds a request in one expression: NewRequest("POST", url, body).
Request NewRequest(std::string method, std::string url, std::string body = {});

}  // namespace kelvanto::httpclient
