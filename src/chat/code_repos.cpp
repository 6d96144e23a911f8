/*
 * Reports the git state of a repository folder and switches its branch. A path from the caller is
 * trimmed, normalized and inspected, while a bot's folder comes from its loaded configuration. The
 * switch calls the bot query twice, first to check the request and then to report the state after
 * git ran.
 */
#include "chat/code_repos.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "chat/layout.h"

namespace kelvanto::chat {

using base::Json;

void to_json(Json& j, const CodeRepoInspectState& s) {
  j = Json::object();
  j["path"] = s.path;
  j["exists"] = s.exists;
  j["isDir"] = s.isDir;
  if (s.git) j["git"] = *s.git;
}

void to_json(Json& j, const BotCodeState& s) {
  j = Json::object();
  j["agentType"] = s.agentType;
  j["repoPath"] = s.repoPath;
  j["exists"] = s.exists;
  if (s.git) j["git"] = *s.git;
}

Result<CodeRepoInspectState> InspectCodeRepoPath(const Context& ctx, std::string_view path) {
  CodeRepoInspectState state;
  state.path = base::TrimSpace(path);
  if (state.path.empty()) return state;
  auto normalized = NormalizeLocalPathInput(state.path);
  if (!normalized) return Wrap(normalized.error(), "resolve repo path");
  state.path = *normalized;
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder. ENOENT and ENOTDIR (a parent
  // that is a plain file, as in "/tmp/a.txt/repo") are an answer, exists = false; other errors are
  // returned.
  if (::stat(state.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return state;
    return Wrap(base::ErrnoError("stat", state.path, errno), "inspect repo path");
  }
  state.exists = true;
  state.isDir = S_ISDIR(st.st_mode);
  if (state.isDir) state.git = InspectGitState(ctx, state.path);
  return state;
}

Result<BotCodeState> GetBotCodeState(const Context& ctx, Bots& bots, std::string_view bot_id) {
  BotConfig cfg = KV_TRY(bots.LoadBotConfig(bot_id));
  BotCodeState state;
  state.agentType = NormalizeAgentType(cfg.agentType, cfg.type);
  state.repoPath = base::TrimSpace(cfg.repoPath);
  // A repoPath naming a plain file leaves exists false here, while InspectCodeRepoPath reports it
  // as existing with isDir false.
  if (!state.repoPath.empty() && IsDir(state.repoPath)) {
    state.exists = true;
    state.git = InspectGitState(ctx, state.repoPath);
  }
  return state;
}

Result<BotCodeState> SwitchBotRepoBranch(const Context& ctx, Bots& bots, std::string_view bot_id,
                                         std::string_view branch) {
  BotCodeState state = KV_TRY(GetBotCodeState(ctx, bots, bot_id));
  std::string name(base::TrimSpace(branch));
  if (!state.git || !state.git->isRepo) return Err("repo path is not a git repository");
  const auto& branches = state.git->branches;
  // Only an exact match with a listed branch goes on to git, so text that git might read as an
  // option is refused here.
  if (std::find(branches.begin(), branches.end(), name) == branches.end()) {
    return Err("branch {} is not a local branch", base::Quote(name));
  }
  if (auto switched = RunGitCommand(ctx, state.git->root, {"switch", name}); !switched) {
    return Wrap(switched.error(), "switch branch");
  }
  return GetBotCodeState(ctx, bots, bot_id);
}

}  // namespace kelvanto::chat
