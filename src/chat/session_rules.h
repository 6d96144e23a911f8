#pragma once
// The rules a session's settings follow: the MCP services it may choose, its model, the
// default title of a new session, the schedule assistant's primary session and the default
// output folder.
//
// Threads: functions without state of their own, safe from any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "chat/session_config.h"
#include "config/config.h"

namespace kelvanto::chat {

// The configured MCP server names and service keys ("literature_mcp" read as
// "literature-library"), plus "schedule_mcp" and "literature-library"; trimmed, unique, sorted.
std::vector<std::string> DiscoverableMcpServiceKeys(const config::Config& cfg);
// The trimmed keys that are discoverable, each once, in the given order.
std::vector<std::string> SanitizeSessionMcpServers(const config::Config& cfg, const std::vector<std::string>& keys);

// True when a named provider lists the model so that "provider/model" equals the trimmed
// reference (case counts).
bool IsConfiguredChatModel(const config::Config& cfg, std::string_view ref);
// The trimmed reference when it is configured, else the trimmed primary model (maybe empty).
std::string ResolveChatModel(const config::Config& cfg, std::string_view ref);
// The model a new session starts with: the primary model, unless its provider holds no key
// (nor a reference to a stored one) while another provider does; then the first such
// provider's default model. With no provider able to answer, the primary all the same.
std::string NewSessionModel(const config::Config& cfg);

// Today's local date as "YYYYMMDD-" followed by one more than the largest number that
// follows today's prefix in the titles of the sessions in the folder (1 when none).
std::string GenerateDefaultSessionTitle(const std::filesystem::path& sessions_dir, base::SysTime now);

inline constexpr std::string_view kSchedulePrimaryTitle = "日程助理会话";
// Titles the session "日程助理会话" and locks its name; true when that changed anything.
bool ApplySchedulePrimarySessionDefaults(ChatSessionConfig& s);

// "special-assistants" (special assistants) or "workspace" / trimmed bot identifier / "tmp".
std::filesystem::path DefaultSessionOutputPath(std::string_view user, std::string_view bot_id);
// Completes a session's bot identifier and output folder: a missing folder becomes the
// default, a relative one absolute, and the old in-session folder ("<session>/out") the
// default; the folder is created (a failure is only logged). True when the record changed.
bool EnsureSessionOutputDefaults(std::string_view user, std::string_view bot_id, ChatSessionConfig* s);

}  // namespace kelvanto::chat
