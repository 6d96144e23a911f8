/*
 * Writes the store's rows as JSON objects whose keys come out in the order they are assigned,
 * because ordered_json keeps insertion order.
 */
#include "store/rows.h"

#include "base/json.h"

namespace kelvanto::store {

void to_json(nlohmann::ordered_json& j, const MessageRow& row) {
  j = base::Json::object();
  j["id"] = row.ID;
  j["sessionId"] = row.SessionID;
  j["role"] = row.Role;
  j["body"] = row.Body;
  // Tool calls and results go out as JSON strings holding the stored text; they are not parsed
  // into nested values.
  j["toolCalls"] = row.ToolCalls;
  j["toolResult"] = row.ToolResult;
  j["tokens"] = row.Tokens;
  // Already text in this row, so it is passed on as stored.
  j["createdAt"] = row.CreatedAt;
}

void to_json(nlohmann::ordered_json& j, const PairingRow& row) {
  j = base::Json::object();
  j["id"] = row.ID;
  j["channel"] = row.Channel;
  j["peer"] = row.Peer;
  j["code"] = row.Code;
  j["status"] = row.Status;
  // An empty value leaves the key out, as does a missing ResolvedAt below.
  if (!row.DeviceJWT.empty()) j["deviceJwt"] = row.DeviceJWT;
  j["createdAt"] = base::FormatRFC3339UTC(row.CreatedAt);
  if (row.ResolvedAt) j["resolvedAt"] = base::FormatRFC3339UTC(*row.ResolvedAt);
}

void to_json(nlohmann::ordered_json& j, const SessionRow& row) {
  j = base::Json::object();
  j["id"] = row.ID;
  j["agentId"] = row.AgentID;
  j["channel"] = row.Channel;
  j["peer"] = row.Peer;
  j["model"] = row.Model;
  j["status"] = row.Status;
  j["tokenCount"] = row.TokenCount;
  j["createdAt"] = base::FormatRFC3339UTC(row.CreatedAt);
  j["updatedAt"] = base::FormatRFC3339UTC(row.UpdatedAt);
}

}  // namespace kelvanto::store
