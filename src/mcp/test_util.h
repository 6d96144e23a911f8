// Helpers shared by the MCP client tests (one copy, so the test files can be compiled together).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/json.h"

namespace kelvanto::mcp::testutil {

// The arguments of the test servers' "echo" tool.
inline base::Json EchoArgs(std::string message) { return base::Json{{"message", std::move(message)}}; }

// The reply a normal HTTP test server gives to one request body ("" for a notification).
inline std::string ReplyTo(const std::string& body) {
  auto req = base::ParseJson(body);
  if (!req || !req->contains("id")) return "";
  base::Json reply = {{"jsonrpc", "2.0"}, {"id", (*req)["id"]}};
  const std::string method = (*req)["method"];
  if (method == "tools/list") {
    reply["result"] = base::Json::parse(R"({"tools":[{"name":"echo"}]})");
  } else if (method == "tools/call") {
    reply["result"] = base::Json{{"content", base::Json::array({base::Json{{"type", "text"}, {"text", "echo " + (*req)["params"]["arguments"]["message"].get<std::string>()}}})}};
  } else {
    reply["result"] = base::Json::object();
  }
  return base::DumpJson(reply);
}

// The id of a request body (0 for a notification).
inline int64_t IdOf(const std::string& body) {
  auto req = base::ParseJson(body);
  return req && req->contains("id") ? (*req)["id"].get<int64_t>() : 0;
}

}  // namespace kelvanto::mcp::testutil
