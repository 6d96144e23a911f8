#pragma once
// The repository folder of a code bot as the bot and project editors see it.
//
// Threads: functions without state of their own, safe from any thread; git runs under the
// caller's context.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "chat/bots.h"
#include "chat/local_paths.h"

namespace kelvanto::chat {

// Keys in order: "path", "exists", "isDir", "git" (left out when absent).
struct CodeRepoInspectState {
  std::string path;
  bool exists = false;
  bool isDir = false;
  std::optional<SessionGitState> git;
};
void to_json(base::Json& j, const CodeRepoInspectState& s);

// Keys in order: "agentType", "repoPath", "exists", "git" (left out when absent).
struct BotCodeState {
  std::string agentType;
  std::string repoPath;
  bool exists = false;
  std::optional<SessionGitState> git;
};
void to_json(base::Json& j, const BotCodeState& s);

// What a folder path names: whether it exists, is a folder, and its git state.
Result<CodeRepoInspectState> InspectCodeRepoPath(const Context& ctx, std::string_view path);
// The bot's agent type and repository folder with its git state.
Result<BotCodeState> GetBotCodeState(const Context& ctx, Bots& bots, std::string_view bot_id);
// Switches the bot's repository to one of its local branches; the state afterwards.
Result<BotCodeState> SwitchBotRepoBranch(const Context& ctx, Bots& bots, std::string_view bot_id,
                                         std::string_view branch);

}  // namespace kelvanto::chat
