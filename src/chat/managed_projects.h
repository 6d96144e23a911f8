#pragma once
// Managed code projects: the code assistant's project list "projects.json" under
// "special-assistants" / code assistant / "projects", each project with a folder of its own
// there that holds its sessions. This is the read side the bot and session folders need.
//
// Threads: functions without state of their own, safe from any thread; the manifest is
// written whole.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::chat {

struct ManagedCodeProject {
  std::string id;
  std::string bot_id;
  std::string name;
  std::string desc;
  std::string icon;
  std::string avatar;
  std::string model;
  std::string repo_path;
  std::string created_at;
  std::string updated_at;
};

// The entry as the manifest holds it; "desc", "icon", "avatar" and "model" left out when empty.
void to_json(base::Json& j, const ManagedCodeProject& p);

// "special-assistants" / code assistant identifier / "projects" of the user.
std::filesystem::path ManagedCodeProjectsRoot(std::string_view user);
// The projects root / trimmed project identifier.
std::filesystem::path ManagedCodeProjectDirForUser(std::string_view user, std::string_view project_id);

// The first project whose trimmed "id", or non-blank trimmed "bot_id", equals the trimmed
// identifier. None for a blank identifier, the code assistant's own identifier, a missing or
// unreadable manifest, and a project whose own identifier could not name a folder. Reads
// only: a missing manifest is not created here, so a look-up never changes the user's tree.
std::optional<ManagedCodeProject> ResolveManagedCodeProjectByBotID(std::string_view user, std::string_view bot_id);

// Every project of the manifest, in its order; none when it is missing or unreadable.
std::vector<ManagedCodeProject> ListManagedCodeProjects(std::string_view user);

// The projects of a manifest's text as stored (untrimmed); a missing or null "projects" is an
// empty list. The JSON reader's error for text that is not an object of that shape.
Result<std::vector<ManagedCodeProject>> ParseManagedCodeProjects(std::string_view text);

// The manifest's projects as stored (untrimmed), after ensuring the manifest exists: its
// error, "read projects.json: %w" or "parse projects.json: %w". A missing or null
// "projects" is an empty list.
Result<std::vector<ManagedCodeProject>> LoadManagedCodeProjectsForUser(std::string_view user);
// Replaces the manifest atomically with version 1 and the list ("projects" an empty list
// when none): "create projects root: %w", "write projects.json: %w". Readers see the old
// or the new list, never part of one.
Status SaveManagedCodeProjectsForUser(std::string_view user, const std::vector<ManagedCodeProject>& projects);

// Creates the projects root (0700; "create projects root: %w") and, when missing, a
// "projects.json" holding version 1 and an empty list ("write empty projects.json: %w";
// another look-up failure: "stat projects.json: %w").
Status EnsureManagedCodeProjectsManifest(std::string_view user);

}  // namespace kelvanto::chat
