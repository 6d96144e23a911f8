#pragma once
// One HTTP exchange of a loopback server as plain values, so routes are decided and tested
// without a socket; the server (loopback_server.cpp) turns them into the wire format.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace kelvanto::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool HeaderNameEquals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // "/preview/text/ID?maxBytes=10", as it stood in the request line
  HeaderList headers;
  std::string body;  // as received (at most the server's request body limit)

  // The first header of that name (any case); "" when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Part of an open file, sent as the body.
struct FileSpan {
  std::shared_ptr<base::UniqueFd> fd;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct HttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  std::optional<FileSpan> file;  // the body comes from the file instead
  bool head = false;             // headers only; Content-Length stays the full answer's
  bool close = false;            // end the connection after this answer

  // Replaces every header of that name.
  void Set(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;
  void Remove(std::string_view name);
  uint64_t ContentLength() const { return file ? file->length : body.size(); }
  // 1xx, 204 and 304 carry neither a body nor a length.
  bool Bodiless() const { return status < 200 || status == 204 || status == 304; }
};

}  // namespace kelvanto::net
