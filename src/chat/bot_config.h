#pragma once
// The bot profile "bot.json", the persona files beside it, the avatar image and the
// repository folder of a code bot.
//
// Threads: plain records and functions without shared state; files are replaced whole, and
// callers serialise writes to one bot's folder where that matters.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "secrets/channel_binding.h"

namespace kelvanto::chat {

using Path = std::filesystem::path;

struct BotConfig {
  std::string id;
  std::string name;
  std::string desc;
  std::string type;  // "bot" or "third-party"
  std::string icon;
  std::string avatar;  // a file path in the bot folder; a data URL in results for the page
  std::string model;
  std::string agentType;  // "assistant" or "code"
  std::string repoPath;
  std::vector<std::string> mcpServers;
  std::map<std::string, std::string> mcpPolicy;
  std::vector<secrets::ChannelBinding> channelBindings;
  std::string securityLevel;
  // The user set `securityLevel` in the bot editor ("securityLevelSetByUser", left out when
  // false): a special assistant's shipped level counts only then (ChosenSecurityLevel).
  bool securityLevelSetByUser = false;
  std::string sessionSortBy;  // "created" or "updated"
  std::string created_at;
  std::string last_active_at;
};
// Keys in the file's order; the optional ones left out when empty.
void to_json(base::Json& j, const BotConfig& b);
Status DecodeJson(const base::Json& j, BotConfig& b, std::string_view path);

inline constexpr const char* kBotConfigFile = "bot.json";
// The persona files every bot folder holds, in the order they are written.
inline constexpr std::string_view kPersonaFiles[] = {"SOUL.md",      "IDENTITY.md", "USER.md",  "AGENTS.md",
                                                     "TOOLS.md",     "HEARTBEAT.md", "BOOT.md", "MEMORY.md"};
inline constexpr const char* kBootstrapFile = "BOOTSTRAP.md";
// The first-run text every new ordinary bot starts with.
extern const std::string_view kBootstrapText;

// "code" for a bot that is not "third-party" whose trimmed, lower-cased agent type is
// "code"; "assistant" otherwise.
std::string NormalizeAgentType(std::string_view agent_type, std::string_view bot_type);
// Keys trimmed (blank ones dropped), values trimmed and lower-cased, anything but "allow" or
// "deny" read as "inherit"; empty when nothing is left.
std::map<std::string, std::string> NormalizeMcpPolicyMap(const std::map<std::string, std::string>& policy);

// The text of "bot.json" in the folder (the read error as it is).
Result<std::string> ReadBotFile(const Path& bot_dir);
// The same for a bot the caller names. The errors reach the page, so they name the bot and
// not the user's folder: "bot not found: <id>" (kNotExist) when there is no profile, else
// "read bot <id>: <cause>" with the folder left out of the cause.
Result<std::string> ReadBotProfile(const Path& bot_dir, std::string_view bot_id);
// The profile in a text ("unmarshal" errors of the JSON reader as they are).
Result<BotConfig> DecodeBotConfig(std::string_view text);
// Writes "bot.json" whole and atomically (0600); "write bot.json: %w".
Status SaveBotConfig(const Path& bot_dir, const BotConfig& cfg);

// Writes the image of a data URL as "avatar.png", ".jpg" or ".gif" in the folder; returns
// its path. "invalid data URL format", "invalid data URL: missing comma separator",
// "base64 decode: %w", "write avatar file: %w".
Result<std::string> SaveAvatarFromDataURL(const Path& bot_dir, std::string_view data_url);
// Decodes a data URL's image without writing it (the checks of SaveAvatarFromDataURL).
Status CheckAvatarDataURL(std::string_view data_url);
// The first of "avatar.png", "avatar.jpg", "avatar.jpeg", "avatar.gif" that exists, or "".
std::string FindBotAvatar(const Path& bot_dir);
// A data URL of the image file ("" for "" and for an unreadable file); a data URL stays.
std::string AvatarFileToDataURL(std::string_view path);
// Removes the four avatar files (failures ignored).
void RemoveAvatarFiles(const Path& bot_dir);

// The repository folder of a code bot in normal form: an absolute, cleaned path of an existing
// folder; "" for blank input. "resolve repo path: %w", "repo path not found: %w",
// "repo path is not a directory".
Result<std::string> NormalizeRepoPath(std::string_view path);
// "special-assistants" (scope "special") or "workspace" (any other scope) / trimmed
// identifier / "tmp" of the user; not created.
Path DefaultRepoPathForScope(std::string_view user, std::string_view scope, std::string_view id);
// Creates that folder (0700; "create default repo path: %w") and returns its absolute path.
Result<std::string> EnsureDefaultRepoPath(std::string_view user, std::string_view scope, std::string_view id);

}  // namespace kelvanto::chat
