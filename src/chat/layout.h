#pragma once
// Where each bot's folder lies under the current user's folder: the special assistants under
// "special-assistants" (or their legacy place under "workspace"), managed code projects in
// the code assistant's "projects" folder, every other bot under "workspace". Paths are
// derived at every call and never cached.
//
// Threads: functions without state of their own, safe from any thread.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvanto::chat {

using Path = std::filesystem::path;

// One of the four built-in assistants, in the order start-up walks them.
struct SpecialAssistantSpec {
  std::string_view id;
  std::string_view kind;
  std::string_view name;
  std::string_view desc;
  std::string_view icon;
  std::string_view agentType;
};
const std::array<SpecialAssistantSpec, 4>& SpecialAssistantSpecs();
// True when the trimmed identifier is one of the four.
bool IsSpecialID(std::string_view bot_id);

// The bot's folder: a special assistant's (its legacy folder while only that exists), a
// managed code project's, or "workspace" / trimmed identifier. Never fails.
Path BotDirForUser(std::string_view user, std::string_view bot_id);
// BotDirForUser / "sessions".
Path BotSessionsDirForUser(std::string_view user, std::string_view bot_id);
// BotSessionsDirForUser / the session identifier as given.
Path BotSessionDirForUser(std::string_view user, std::string_view bot_id, std::string_view session_id);
// The folder whose profile and persona files drive a turn: the code assistant's for a
// managed code project, BotDirForUser otherwise.
Path BotRuntimeDirForUser(std::string_view user, std::string_view bot_id);
// The bot folders under "workspace" (by name, not "skills" nor special identifiers), then the
// special assistants' folders under "special-assistants" (by name). A missing root counts as
// empty; other read errors are returned.
Result<std::vector<Path>> ListBotDirsForUser(std::string_view user);

// True when the path names an existing folder.
bool IsDir(const Path& path);

}  // namespace kelvanto::chat
