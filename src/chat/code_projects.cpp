/*
 * Keeps the user's list of managed code projects and the folders that belong to it in step.
 * Create, update and delete each load the whole list, change it in memory and save it back;
 * codeProjectMu_ spans all three steps, since two interleaved calls would otherwise lose one
 * change. Create makes the folders before it saves the entry, while delete saves the shortened
 * list first, then stops the turns and only then moves the folder away. Identifiers are compared
 * trimmed, and callers get summaries rather than the stored records.
 */
#include "chat/code_projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/bot_config.h"
#include "chat/managed_projects.h"
#include "config/paths.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Used only when a project is created with a blank icon; an update with a blank icon keeps the
// stored one.
constexpr std::string_view kDefaultProjectIcon = "💻";


// A blank bot_id falls back to the identifier: id " proj_1 " with bot_id "" gives "proj_1" for
// both. source keeps its default "managed", as the record has no such field to copy.
CodeProjectSummary Summary(const ManagedCodeProject& p) {
  CodeProjectSummary s;
  s.id = base::TrimmedString(p.id);
  s.bot_id = base::IsBlank(p.bot_id) ? s.id : base::TrimmedString(p.bot_id);
  s.name = p.name;
  s.desc = p.desc;
  s.icon = p.icon;
  s.avatar = p.avatar;
  s.model = p.model;
  s.repoPath = p.repo_path;
  s.created_at = p.created_at;
  s.updated_at = p.updated_at;
  return s;
}

// A folder under the bots named by a project's identifier that no bot owns: a real folder (a
// link is never followed out) without a bot's record.
bool LeftUnderTheBots(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only ENOENT proves that there is no record. Any other error, such as a denied access, answers
  // false, so a folder that may belong to a bot is left alone.
  return ::lstat((dir / kBotConfigFile).c_str(), &st) != 0 && errno == ENOENT;
}

// One plain folder name, so that a damaged manifest cannot lead a removal elsewhere.
bool PlainElement(std::string_view id) {
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the view
  // would end before the NUL. "proj_1" passes; "..", "a/b" and the empty text do not.
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

// Empty optional fields are left out; id, bot_id, name, repoPath and source are written even when
// empty.
void to_json(Json& j, const CodeProjectSummary& s) {
  j = Json::object();
  j["id"] = s.id;
  j["bot_id"] = s.bot_id;
  j["name"] = s.name;
  if (!s.desc.empty()) j["desc"] = s.desc;
  if (!s.icon.empty()) j["icon"] = s.icon;
  if (!s.avatar.empty()) j["avatar"] = s.avatar;
  if (!s.model.empty()) j["model"] = s.model;
  j["repoPath"] = s.repoPath;
  j["source"] = s.source;
  if (!s.created_at.empty()) j["created_at"] = s.created_at;
  if (!s.updated_at.empty()) j["updated_at"] = s.updated_at;
}

Status DecodeJson(const Json& j, CreateCodeProjectParams& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("name", p.name).Field("repoPath", p.repoPath).Field("desc", p.desc).Field("icon", p.icon).Field("model", p.model);
  return d.Done();
}

Status DecodeJson(const Json& j, UpdateCodeProjectParams& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", p.id)
      .Field("name", p.name)
      .Field("repoPath", p.repoPath)
      .Field("desc", p.desc)
      .Field("icon", p.icon)
      .Field("model", p.model);
  return d.Done();
}

Result<Json> CodeProjects::ListCodeProjects() {
  std::string user = KV_TRY(core_.User());
  std::vector<ManagedCodeProject> projects = KV_TRY(LoadManagedCodeProjectsForUser(user));
  std::vector<CodeProjectSummary> out;
  for (const ManagedCodeProject& p : projects) {
    // Update and delete refuse a blank identifier, so the page could do nothing with such an
    // entry.
    if (base::IsBlank(p.id)) continue;
    out.push_back(Summary(p));
  }
  if (out.empty()) return Json(nullptr);
  std::sort(out.begin(), out.end(), [](const CodeProjectSummary& a, const CodeProjectSummary& b) {
    std::string_view an = base::TrimSpace(a.name), bn = base::TrimSpace(b.name);
    // Bytes decide, so "B" (0x42) comes before "a" (0x61). std::sort is not stable; the identifier
    // settles equal names, so the order does not change from one listing to the next.
    return an != bn ? an < bn : a.id < b.id;
  });
  Json list = Json::array();
  for (const CodeProjectSummary& s : out) list.push_back(s);
  return list;
}

Result<CodeProjectSummary> CodeProjects::CreateCodeProject(const CreateCodeProjectParams& params) {
  std::lock_guard lock(codeProjectMu_);
  const std::string name = base::TrimmedString(params.name);
  if (name.empty()) return Err("project name is required");
  std::string user = KV_TRY(core_.User());
  // Chosen before the repository path is settled, because the default folder is named by it.
  const std::string id = "proj_" + base::NewUUID();
  std::string repo = KV_TRY(NormalizeRepoPath(params.repoPath));
  // Empty after normalising means that no path was given. A given path must already be a folder;
  // only the default one is made here.
  if (!repo.empty()) {
    std::error_code ec;
    if (!fs::is_directory(repo, ec)) return Err("repo path not found: {}", repo);
  } else {
    repo = KV_TRY(EnsureDefaultRepoPath(user, "special", id));
  }
  std::vector<ManagedCodeProject> projects = KV_TRY(LoadManagedCodeProjectsForUser(user));
  // Paths on this system are case-sensitive: two folders that differ in case are two
  // repositories.
  for (const ManagedCodeProject& p : projects) {
    if (base::TrimSpace(p.repo_path) == repo) return Err("project already exists for this repo path");
  }
  const fs::path dir = ManagedCodeProjectDirForUser(user, id);
  // The folders come before the entry, so a project has its sessions folder by the time a listing
  // can show it.
  if (auto made = base::MkdirAll(dir); !made) return Wrap(made.error(), "create project dir");
  if (auto made = base::MkdirAll(dir / "sessions"); !made) return Wrap(made.error(), "create sessions dir");
  // Read once, so a new project's created_at and updated_at are equal.
  const std::string now = core_.NowText();
  ManagedCodeProject p;
  p.id = id;
  p.bot_id = id;
  p.name = name;
  p.desc = base::TrimmedString(params.desc);
  p.icon = base::IsBlank(params.icon) ? std::string(kDefaultProjectIcon) : base::TrimmedString(params.icon);
  p.model = base::TrimmedString(params.model);
  p.repo_path = repo;
  p.created_at = now;
  p.updated_at = now;
  // Appended at the end, which keeps the manifest in creation order; only the listing sorts.
  projects.push_back(p);
  KV_TRY(SaveManagedCodeProjectsForUser(user, projects));
  log::Info().Str("projectID", id).Str("repoPath", repo).Msg("managed code project created");
  return Summary(p);
}

Result<CodeProjectSummary> CodeProjects::UpdateCodeProject(const UpdateCodeProjectParams& params) {
  std::lock_guard lock(codeProjectMu_);
  const std::string id = base::TrimmedString(params.id);
  if (id.empty()) return Err("project id is required");
  std::string user = KV_TRY(core_.User());
  std::vector<ManagedCodeProject> projects = KV_TRY(LoadManagedCodeProjectsForUser(user));
  auto it = std::find_if(projects.begin(), projects.end(),
                         [&](const ManagedCodeProject& p) { return base::TrimSpace(p.id) == id; });
  if (it == projects.end()) return Err("managed project not found: {}", id);
  // Pairs each given field with its stored one. Blank means "not given", so " New " replaces "Old"
  // with "New", while "  " changes nothing and cannot clear a field.
  for (auto [given, stored] : {std::pair{&params.name, &it->name}, std::pair{&params.desc, &it->desc},
                               std::pair{&params.icon, &it->icon}, std::pair{&params.model, &it->model}}) {
    if (!base::IsBlank(*given)) *stored = base::TrimmedString(*given);
  }
  if (!base::IsBlank(params.repoPath)) it->repo_path = KV_TRY(NormalizeRepoPath(params.repoPath));
  it->updated_at = core_.NowText();
  KV_TRY(SaveManagedCodeProjectsForUser(user, projects));
  const fs::path legacy = ManagedCodeProjectDirForUser(user, id) / "bot.json";
  std::error_code ec;
  // The manifest holds the project's data, so a bot.json in its folder is dropped with each
  // update; having none is the normal case. The change is already saved by now, and an error from
  // here does not undo it.
  fs::remove(legacy, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Wrap(base::ErrnoError("remove", legacy, ec.value()), "remove legacy project bot.json");
  }
  return Summary(*it);
}

Status CodeProjects::DeleteCodeProject(std::string_view project_id) {
  std::lock_guard lock(codeProjectMu_);
  const std::string id = base::TrimmedString(project_id);
  if (id.empty()) return Err("project id is required");
  std::string user = KV_TRY(core_.User());
  std::vector<ManagedCodeProject> projects = KV_TRY(LoadManagedCodeProjectsForUser(user));
  std::vector<ManagedCodeProject> kept;
  std::vector<std::string> owners;
  // Splits the list into what stays and what goes. Entries sharing the identifier go together, and
  // owners gathers the names their turns may run under; the same name can appear twice, as bot_id
  // is often the identifier itself.
  for (ManagedCodeProject& p : projects) {
    if (base::TrimSpace(p.id) != id) {
      kept.push_back(std::move(p));
      continue;
    }
    owners.push_back(id);
    if (!base::IsBlank(p.bot_id)) owners.push_back(base::TrimmedString(p.bot_id));
  }
  // Each removed entry adds at least its identifier, so no owners means no match.
  if (owners.empty()) return Err("managed project not found: {}", id);
  // Saved before anything else is touched: if this fails, the turns run on and the folder stays.
  KV_TRY(SaveManagedCodeProjectsForUser(user, kept));
  // Its turns (under either identifier) and their processes would go on writing into the
  // folder removed below.
  turns_.StopBotTurns(owners);
  // An identifier such as ".." loses its entry above, but no folder is touched for it.
  if (PlainElement(id)) {
    // Its folder, and the one under the bots that writes under the project's identifier made
    // once the identifier no longer named the project (a turn ending after the delete, in an
    // earlier version). As a bot's folder: moved aside in one step, the rest removed in the
    // background.
    const fs::path left = config::WorkspacePath(user) / id;
    for (const fs::path& dir : {ManagedCodeProjectDirForUser(user, id), left}) {
      // The check guards only the second folder, which could be a real bot's; the first belongs to
      // the project by its place.
      if (dir == left && !LeftUnderTheBots(dir)) continue;
      auto aside = MoveAside(dir);
      core_.messageStore().Forget(dir);
      if (aside) {
        core_.remover().RemoveLater(std::move(*aside));
      } else if (aside.error().kind() != ErrorKind::kNotExist) {
        return Wrap(aside.error(), "remove managed project dir");
      }
    }
  }
  log::Info().Str("projectID", id).Msg("managed code project deleted");
  return Ok();
}

}  // namespace kelvanto::chat
