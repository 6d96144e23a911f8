#pragma once
// The frames the page's bridge module reads, whichever way they travel (the window's injected
// receiver or the host's WebSocket): a call's reply {"id","result"} / {"id","error"} and an
// event {"event","payload"}, as valid UTF-8 JSON text.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvanto::rpc {

std::string ReplyFrame(const base::Json& id, const Result<base::Json>& outcome);
std::string EventFrame(std::string_view event, const base::Json& payload);

}  // namespace kelvanto::rpc
