#pragma once
// The environment of child processes. Init extends PATH once, in the environment snapshot
// (base/env.h) that lookups and children use, with the folders where Node.js and its package
// managers put programs, so that every child (given no environment, or given Environ) finds
// them also when we were started from a desktop launcher with a short PATH. The C
// environment is never changed. Check reports whether node, npm, npx and git can be run.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"

namespace kelvanto::shellenv {

struct CheckItem {
  std::string name;  // display name: "Node.js", "npm", "npx", "git"
  bool ok = false;   // found and its version query succeeded
  bool required = false;
  std::string version;  // trimmed output of "--version", or the failure text
  std::string path;     // where it was found; empty when not found
  std::string hint;     // how to install it
};

struct CheckResult {
  bool pass = false;  // every required item is ok
  std::vector<CheckItem> items;
};

void to_json(nlohmann::ordered_json& j, const CheckItem& item);
void to_json(nlohmann::ordered_json& j, const CheckResult& result);

// Download sites named in the installation hints.
inline constexpr std::string_view kNodeDownloadSite = "https://nodejs.org/";
inline constexpr std::string_view kGitDownloadSite = "https://git-scm.com/";

// Appends pathFolders(home) to PATH of the snapshot's process layer, once per process: later
// calls return at once, concurrent first calls wait for the one that runs. Never fails.
void Init();
// Init, then the current environment snapshot as "NAME=value" entries.
std::vector<std::string> Environ();
// Init, then node, npm, npx and git checked in that order, one after another. A cancelled
// `ctx` ends the version runs (killed; their items read as failed checks).
CheckResult Check(const Context& ctx);
// The same without a caller's context.
CheckResult Check();

// --- The PATH rules, pure, for Init and for tests.

// The folders Init appends, in order: ~/.npm-global/bin and ~/.local/bin when the home
// folder is known, then /usr/local/bin.
std::vector<std::string> pathFolders(const std::optional<std::string>& home);
// The folder normalised lexically ("." and doubled "/" removed, ".." resolved where
// possible, no trailing "/").
std::string normalizePathEntry(std::string_view folder);
// Whether two PATH entries name the same folder after normalising both. Case-sensitive:
// Linux file names are, so /Usr/Bin and /usr/bin are different folders.
bool pathEntriesEqual(std::string_view a, std::string_view b);
// PATH with the normalised folder appended after ":" unless an entry already equals it; PATH
// unchanged for an empty or "." folder; the folder alone when PATH is empty. Entries already
// on PATH keep their precedence.
std::string appendUniquePathEntry(std::string_view path_value, std::string_view folder);
// PATH after appending each of pathFolders(home) by the rule above.
std::string extendPath(std::string_view path_value, const std::optional<std::string>& home);

}  // namespace kelvanto::shellenv
