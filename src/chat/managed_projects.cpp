/*
 * Keeps a user's managed code projects in one JSON manifest and finds a project by its
 * identifiers. There are two ways to read it: LoadManagedCodeProjectsForUser creates a missing
 * manifest and reports what went wrong, while ListManagedCodeProjects and the look-up built on it
 * write nothing and turn a failure into no projects. Writers create the root folder first and then
 * replace the manifest atomically.
 */
#include "chat/managed_projects.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "chat/ids.h"
#include "config/paths.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;
using base::Json;

// Found by the list decoder through the record's namespace.
Status DecodeJson(const Json& j, ManagedCodeProject& p, std::string_view path);
// Reads the same ten keys that to_json writes. A new field belongs in both, or a load followed by
// a save loses it.
Status DecodeJson(const Json& j, ManagedCodeProject& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", p.id)
      .Field("bot_id", p.bot_id)
      .Field("name", p.name)
      .Field("desc", p.desc)
      .Field("icon", p.icon)
      .Field("avatar", p.avatar)
      .Field("model", p.model)
      .Field("repo_path", p.repo_path)
      .Field("created_at", p.created_at)
      .Field("updated_at", p.updated_at);
  return d.Done();
}

void to_json(Json& j, const ManagedCodeProject& p) {
  j = Json::object();
  j["id"] = p.id;
  j["bot_id"] = p.bot_id;
  j["name"] = p.name;
  if (!p.desc.empty()) j["desc"] = p.desc;
  if (!p.icon.empty()) j["icon"] = p.icon;
  if (!p.avatar.empty()) j["avatar"] = p.avatar;
  if (!p.model.empty()) j["model"] = p.model;
  j["repo_path"] = p.repo_path;
  j["created_at"] = p.created_at;
  j["updated_at"] = p.updated_at;
}

namespace {

// The save and ensure functions build this same path from the root they have just created, so the
// file name has to change in all three places together.
fs::path ManifestPath(std::string_view user) { return ManagedCodeProjectsRoot(user) / "projects.json"; }

}  // namespace

fs::path ManagedCodeProjectsRoot(std::string_view user) {
  return config::SpecialAssistantsPath(user) / std::string(specialassistants::kCodeAssistantID) / "projects";
}

// Only trims the identifier and does not check it; ResolveManagedCodeProjectByBotID makes that
// check before it returns a project.
fs::path ManagedCodeProjectDirForUser(std::string_view user, std::string_view project_id) {
  return ManagedCodeProjectsRoot(user) / std::string(base::TrimSpace(project_id));
}

Result<std::vector<ManagedCodeProject>> ParseManagedCodeProjects(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(base::TypeError(*doc, "object", ""));
  std::vector<ManagedCodeProject> projects;
  if (const Json* list = base::FindMember(*doc, "projects")) KV_TRY(base::DecodeJson(*list, projects, "projects"));
  return projects;
}

Result<std::vector<ManagedCodeProject>> LoadManagedCodeProjectsForUser(std::string_view user) {
  KV_TRY(EnsureManagedCodeProjectsManifest(user));
  auto text = base::ReadDataFile(ManifestPath(user));
  if (!text) {
    // The manifest was ensured a moment ago, but it can be removed before the read; that counts as
    // an empty list.
    if (is(text.error(), ErrorKind::kNotExist)) return std::vector<ManagedCodeProject>{};
    return Wrap(text.error(), "read projects.json");
  }
  auto projects = ParseManagedCodeProjects(*text);
  if (!projects) return Wrap(projects.error(), "parse projects.json");
  return projects;
}

Status SaveManagedCodeProjectsForUser(std::string_view user, const std::vector<ManagedCodeProject>& projects) {
  fs::path root = ManagedCodeProjectsRoot(user);
  if (auto made = base::MkdirAll(root); !made) return Wrap(made.error(), "create projects root");
  Json list = Json::array();
  for (const ManagedCodeProject& p : projects) list.push_back(p);
  // The document is built afresh from the version and the list, so nothing else that stood in the
  // old manifest is carried over.
  Json doc = {{"version", 1}, {"projects", std::move(list)}};
  if (auto wrote = base::WriteFileAtomic(root / "projects.json", base::DumpJson(doc, 2)); !wrote) {
    return Wrap(wrote.error(), "write projects.json");
  }
  return Ok();
}

std::vector<ManagedCodeProject> ListManagedCodeProjects(std::string_view user) {
  auto text = base::ReadDataFile(ManifestPath(user));
  if (!text) return {};
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return {};
  std::vector<ManagedCodeProject> projects;
  const Json* list = base::FindMember(*doc, "projects");
  // A failed decode may have filled part of the vector, so an empty list is returned in place of
  // "projects".
  if (!list || !base::DecodeJson(*list, projects, "projects")) return {};
  return projects;
}

// The first match decides. With a project of id "p1" and bot_id "b7", asking for " b7 " trims to
// "b7", matches the bot_id, and then "p1" is the name that must be valid. If it is not, the search
// ends with none and later entries are not tried. The project is returned with its fields
// untrimmed.
std::optional<ManagedCodeProject> ResolveManagedCodeProjectByBotID(std::string_view user, std::string_view bot_id) {
  std::string_view id = base::TrimSpace(bot_id);
  if (id.empty() || id == specialassistants::kCodeAssistantID) return std::nullopt;
  for (ManagedCodeProject& p : ListManagedCodeProjects(user)) {
    // These views point into p, so they must not be used after p is moved from.
    std::string_view pid = base::TrimSpace(p.id);
    std::string_view pbot = base::TrimSpace(p.bot_id);
    if (pid == id || (!pbot.empty() && pbot == id)) {
      // The project's identifier names its folder, whichever identifier matched.
      if (!IsValidIdentifier(pid)) return std::nullopt;
      return std::move(p);
    }
  }
  return std::nullopt;
}

Status EnsureManagedCodeProjectsManifest(std::string_view user) {
  fs::path root = ManagedCodeProjectsRoot(user);
  if (auto made = base::MkdirAll(root); !made) return Wrap(made.error(), "create projects root");
  fs::path manifest = root / "projects.json";
  auto exists = base::FileExists(manifest);
  // A failed look-up is kept apart from a missing file: going on would risk replacing an existing
  // manifest with an empty one.
  if (!exists) return Wrap(exists.error(), "stat projects.json");
  if (*exists) return Ok();
  Json empty = {{"version", 1}, {"projects", Json::array()}};
  if (auto wrote = base::WriteFileAtomic(manifest, base::DumpJson(empty, 2)); !wrote) {
    return Wrap(wrote.error(), "write empty projects.json");
  }
  return Ok();
}

}  // namespace kelvanto::chat
