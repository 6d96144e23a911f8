#pragma once
// The derived records of a workspace's skills: the index "skills/skills.json", the skills list
// block of "AGENTS.md" and the per-skill blocks of "TOOLS.md" and "AGENTS.md".
//
// Thread model: the file operations below take one process-wide lock for their whole
// read-modify-write, so concurrent tool calls, bound methods and channel tools never lose an
// update; the pure text functions take none. Callers must not hold SkillFileMutex() when they
// call the file operations.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::skills {

struct SkillIndexEntry {
  std::string name;
  std::string description;  // always written
  std::string trigger;      // left out when empty
  bool operator==(const SkillIndexEntry&) const = default;
};

base::Json IndexEntryJson(const SkillIndexEntry& e);
// The index text: a JSON array with a two-space indent and no trailing newline.
std::string FormatSkillsIndex(const std::vector<SkillIndexEntry>& entries);
// Decodes an index; null is an empty index. "parse skills index: ..." when the text is not a
// JSON array of entries.
Result<std::vector<SkillIndexEntry>> ParseSkillsIndex(std::string_view text);

// The lock that serialises every rewrite of "skills.json", "AGENTS.md" and "TOOLS.md".
std::mutex& SkillFileMutex();

inline constexpr std::string_view kSkillsDir = "skills";
inline constexpr std::string_view kIndexFile = "skills.json";

// Upserts (or, with `remove`, drops) the entry of `name` in <workspace>/skills/skills.json.
// A missing index counts as empty; an index that exists but cannot be read or decoded is left
// as it is and the update fails ("read skills.json: ..." / "parse skills.json: ..."), since
// rewriting it would throw the user's entries away. The skills folder is not created.
Status UpdateSkillsIndex(const std::filesystem::path& workspace, std::string_view name, std::string_view description,
                         std::string_view trigger, bool remove);
// The index for listings: nullopt when it is missing, unreadable or invalid.
std::optional<std::vector<SkillIndexEntry>> LoadSkillsIndex(const std::filesystem::path& workspace);

// The block texts.
std::string SkillsListBlock(const std::vector<SkillIndexEntry>& entries);
std::string SkillDocBlock(std::string_view name, std::string_view document);
std::string SkillBeginMarker(std::string_view name);
std::string SkillEndMarker(std::string_view name);

// The placement rule: replaces the first begin..end span when the begin marker comes first,
// else appends the block after one empty line.
std::string PlaceBlock(std::string_view text, std::string_view begin, std::string_view end, std::string_view block);
// The removal rule; nullopt when the file holds no such block (then nothing changes).
std::optional<std::string> RemoveBlock(std::string_view text, std::string_view begin, std::string_view end);

// Places the skills list block built from the index in <workspace>/AGENTS.md.
Status SyncAgentsSkillSection(const std::filesystem::path& workspace);
// Places the skill's block in <workspace>/<file> ("TOOLS.md" or "AGENTS.md").
Status UpsertSkillDocSection(const std::filesystem::path& workspace, std::string_view file, std::string_view name,
                             std::string_view document);
// Removes the skill's block from <workspace>/<file>; true when one was removed and written.
bool RemoveSkillDocSection(const std::filesystem::path& workspace, std::string_view file, std::string_view name);

// Logs (warn) an index or block update that failed after the skill's folder was written or
// deleted: the caller still succeeds, and the record lags until the next successful update.
// `message` is fixed ("failed to update skills.json"); `skill` is added when not empty.
void WarnSkillFileUpdate(std::string_view message, const Error& err, std::string_view skill = {});

// The index operations of the bound methods, over a skills folder: the upsert above, and a
// removal that leaves a missing index missing and fails with "read skills index: ..." or
// "parse skills index: ..." on a bad one.
Status RemoveAppSkillIndex(const std::filesystem::path& skills_dir, std::string_view name);

// The name an installed skill is acted on by (removed, scanned): the sanitised name when the
// name rule allows it; otherwise the name as given or sanitised when a skill is really stored
// under it, as a folder of `skills_dir` or an entry of its index (earlier versions installed
// names the rule refuses today, and their users must still be able to remove them). The rule
// governs new installs only. Never a name that would leave the folder ("", dots, a separator,
// NUL, the index file). Errors: "skill name is required"; "skill name %q is not allowed: it
// holds a control or invisible character, and no skill is installed under it".
inline constexpr std::string_view kSkillNameRequired = "skill name is required";
Result<std::string> InstalledSkillName(const std::filesystem::path& skills_dir, std::string_view name);

}  // namespace kelvanto::skills
