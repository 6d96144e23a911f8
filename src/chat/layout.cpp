/*
 * Maps a user and a bot identifier to folders, and lists the bot folders that exist. The session
 * and runtime paths build on BotDirForUser, which tries the special assistants first, then the
 * managed code projects, then the workspace. Because the disk is looked at on each call, the same
 * identifier can give another path once a folder or project has come or gone.
 */
#include "chat/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "chat/folder_delete.h"
#include "chat/managed_projects.h"
#include "config/paths.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {

namespace sa = specialassistants;

const std::array<SpecialAssistantSpec, 4>& SpecialAssistantSpecs() {
  static const std::array<SpecialAssistantSpec, 4> specs = {{
      {sa::kScheduleAssistantID, sa::kKindSchedule, "日程助理", "专注日程安排、提醒、冲突检测和执行计划整理。", "📅",
       "assistant"},
      {sa::kPPTAssistantID, sa::kKindPPT, "PPT 助手", "专注演示大纲、页面文案、讲稿和演示结构优化。", "📊",
       "assistant"},
      {sa::kOfficialAssistantID, sa::kKindOfficial, "公众号助手", "专注公众号文章排版、发布文案和内容优化。", "📰",
       "assistant"},
      {sa::kCodeAssistantID, sa::kKindCode, "代码助手", "代码项目与会话管理入口（项目树与多会话管理）。", "💻",
       "assistant"},
  }};
  return specs;
}

bool IsSpecialID(std::string_view bot_id) { return sa::IsFixedAssistantID(bot_id); }

bool IsDir(const Path& path) {
  struct stat st;
  // Follows links, and answers false for any stat failure, not just for a missing path.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Path BotDirForUser(std::string_view user, std::string_view bot_id) {
  std::string id(base::TrimSpace(bot_id));
  if (IsSpecialID(id)) {
    Path target = config::SpecialAssistantsPath(user) / id;
    Path legacy = config::WorkspacePath(user) / id;
    // The legacy place is used only while it alone exists. With both folders present, or neither,
    // the answer is the new place, so a first write goes there.
    if (!IsDir(target) && IsDir(legacy)) return legacy;
    return target;
  }
  if (auto project = ResolveManagedCodeProjectByBotID(user, id)) {
    return ManagedCodeProjectDirForUser(user, project->id);
  }
  // An empty identifier gives the workspace root itself, not a folder of one bot, so callers that
  // change or remove a bot's folder must rule it out first.
  if (id.empty()) return config::WorkspacePath(user);
  return config::WorkspacePath(user) / id;
}

Path BotSessionsDirForUser(std::string_view user, std::string_view bot_id) {
  return BotDirForUser(user, bot_id) / "sessions";
}

Path BotSessionDirForUser(std::string_view user, std::string_view bot_id, std::string_view session_id) {
  return BotSessionsDirForUser(user, bot_id) / std::string(session_id);
}

Path BotRuntimeDirForUser(std::string_view user, std::string_view bot_id) {
  // Only the profile folder is shared with the code assistant; a project's sessions stay in its
  // own folder, since BotSessionsDirForUser goes through BotDirForUser.
  if (ResolveManagedCodeProjectByBotID(user, bot_id)) {
    return config::SpecialAssistantsPath(user) / std::string(sa::kCodeAssistantID);
  }
  return BotDirForUser(user, bot_id);
}

namespace {

// The trimmed names of the sub-folders of root, sorted; a missing root gives none.
Result<std::vector<std::string>> SubfolderNames(const Path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return names;
    return std::unexpected(base::ErrnoError("open", root, ec.value()));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(base::ErrnoError("readdirent", root, ec.value()));
    // An entry whose type cannot be read is skipped like a plain file; the next increment resets
    // ec.
    if (!it->is_directory(ec)) continue;
    std::string name(base::TrimSpace(it->path().filename().string()));
    if (!name.empty()) names.push_back(std::move(name));
  }
  // A failed increment makes the iterator equal to the end, so the loop is left before its own
  // check and the error is caught here. Without this a listing cut short would pass as complete.
  if (ec) return std::unexpected(base::ErrnoError("readdirent", root, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<Path>> ListBotDirsForUser(std::string_view user) {
  std::vector<Path> dirs;
  Path workspace = config::WorkspacePath(user);
  for (const std::string& name : KV_TRY(SubfolderNames(workspace))) {
    // A deleted bot's folder on its way out is no bot.
    if (name == "skills" || IsSpecialID(name) || IsMovedAsideName(name)) continue;
    dirs.push_back(workspace / name);
  }
  Path special = config::SpecialAssistantsPath(user);
  for (const std::string& name : KV_TRY(SubfolderNames(special))) {
    // Folders here that are not one of the four fixed identifiers are left out, and so are the
    // managed projects, which lie deeper; MovedAsideFolders adds those itself.
    if (IsSpecialID(name)) dirs.push_back(special / name);
  }
  return dirs;
}

}  // namespace kelvanto::chat
