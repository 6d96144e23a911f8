#pragma once
// Rows of the agent store's tables as the store's operations return them.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"

namespace kelvanto::store {

struct MessageRow {
  int64_t ID = 0;
  std::string SessionID;
  std::string Role;
  std::string Body;
  std::string ToolCalls;
  std::string ToolResult;
  int64_t Tokens = 0;
  std::string CreatedAt;  // the database's text, "YYYY-MM-DD HH:MM:SS" in UTC
};

struct PairingRow {
  int64_t ID = 0;
  std::string Channel;
  std::string Peer;
  std::string Code;
  std::string Status;
  std::string DeviceJWT;  // empty when the column is NULL
  base::SysTime CreatedAt{};
  std::optional<base::SysTime> ResolvedAt;
};

struct SessionRow {
  std::string ID;
  std::string AgentID;
  std::string Channel;
  std::string Peer;
  std::string Model;
  std::string Status;
  int64_t TokenCount = 0;
  base::SysTime CreatedAt{};
  base::SysTime UpdatedAt{};
};

// Times are written as RFC 3339 in UTC.
void to_json(nlohmann::ordered_json& j, const MessageRow& row);
void to_json(nlohmann::ordered_json& j, const PairingRow& row);
void to_json(nlohmann::ordered_json& j, const SessionRow& row);

}  // namespace kelvanto::store
