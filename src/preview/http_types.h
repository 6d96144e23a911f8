#pragma once
// One exchange of the preview server as plain values: the loopback server's own types, so the
// routes are decided and tested without a socket.
#include "net/http_types.h"

namespace kelvanto::preview {

using net::FileSpan;
using net::HeaderList;
using net::HeaderNameEquals;
using net::HttpReply;
using net::HttpRequest;

}  // namespace kelvanto::preview
