#pragma once
// "session.json": the settings of one chat session.
//
// Threads: plain records and functions without shared state; callers hold the session's
// lock around a read-modify-write of the file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::chat {

struct ChatSessionConfig {
  std::string id;
  std::string bot_id;
  std::string project_id;
  std::string title;
  std::string desc;
  bool name_locked = false;
  int64_t token_total = 0;
  int64_t response_total = 0;
  std::string model;
  std::string outputPath;
  bool codeMode = false;
  std::vector<std::string> mcpServers;
  double scrollPos = 0;
  std::string created_at;
  std::string updated_at;
  // A messaging channel's session: the sender's id as the platform gave it (the session id
  // is derived from it and may not spell it out).
  std::string channel_sender;
};
// Keys in the file's order; "project_id", "model", "outputPath", "mcpServers" and
// "channel_sender" left out when empty.
void to_json(base::Json& j, const ChatSessionConfig& s);
Status DecodeJson(const base::Json& j, ChatSessionConfig& s, std::string_view path);

struct CreateSessionParams {
  std::string bot_id;
  std::string title;
  std::string desc;
};
Status DecodeJson(const base::Json& j, CreateSessionParams& p, std::string_view path);

struct UpdateSessionParams {
  std::string bot_id;
  std::string session_id;
  std::string title;
  std::string desc;
  std::optional<bool> name_locked;  // absent: the stored value stays
  // Never read from JSON: only callers inside the application keep these.
  bool PreserveTitle = false;
  bool PreserveDesc = false;
};
Status DecodeJson(const base::Json& j, UpdateSessionParams& p, std::string_view path);

inline constexpr const char* kSessionConfigFile = "session.json";

// Writes "session.json" into an existing folder, whole and atomically (0600);
// "write session.json: %w".
Status SaveSessionConfig(const std::filesystem::path& session_dir, const ChatSessionConfig& cfg);
// The text of "session.json" (the read error as it is).
Result<std::string> ReadSessionFile(const std::filesystem::path& session_dir);
// The record in a text (the JSON reader's error as it is).
Result<ChatSessionConfig> DecodeSessionConfig(std::string_view text);

}  // namespace kelvanto::chat
