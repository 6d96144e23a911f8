#pragma once
// The data folders: a base folder holding "default.user" (the current user) and
// "instance.json", and one folder per user. Per-user paths are derived from the current
// user at each use and never cached, so switching the user switches every later path.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace kelvanto::config {

using Path = std::filesystem::path;

// APPDATA/kelvanto when APPDATA is not blank, else $XDG_CONFIG_HOME (or ~/.config)/kelvanto,
// else ~/.kelvanto (".kelvanto" when there is no home either). The variables are read from
// the current environment snapshot, or from the one given.
Path BaseDir();
Path BaseDir(const base::EnvSnapshot& env);

Path UserDir(std::string_view user_id);
Path ConfigPath(std::string_view user_id);             // kelvanto.json
Path DBPath(std::string_view user_id);                 // kelvanto.db
Path WorkspacePath(std::string_view user_id);          // workspace
Path SpecialAssistantsPath(std::string_view user_id);  // special-assistants
Path CredentialsPath(std::string_view user_id);        // credentials
Path LogsPath(std::string_view user_id);               // logs
Path LiteraturePath(std::string_view user_id);         // literature
Path DocumentPath(std::string_view user_id);           // doc
Path LiteratureTasksPath(std::string_view user_id);    // tasks.json
Path LiteratureVectorPath(std::string_view user_id);   // literature/vector
Path LiteratureVectorDBPath(std::string_view user_id); // literature/vector/vector.db
Path InstancePath();                                   // base folder / instance.json

// The current user from "default.user" (trimmed); read again at every call.
Result<std::string> DefaultUserUUID();
// The same, in the base folder the given environment names.
Result<std::string> DefaultUserUUID(const base::EnvSnapshot& env);
Status SetDefaultUser(std::string_view user_id);
// A user identifier names a folder: refuses blank, ".", "..", separators and control characters.
Status ValidateUserID(std::string_view user_id);
Result<std::string> InitUserDir();
Status RepairUserRuntimeLayout(std::string_view user_id);
Result<Path> EnsureSetupForUser(std::string_view user_id);
Result<Path> EnsureSetup();

}  // namespace kelvanto::config
