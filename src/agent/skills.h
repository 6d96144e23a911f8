#pragma once
// Global skills: folders under a skills folder, each holding a "SKILL.md" whose front matter
// gives a name, a description and an optional trigger. Read at every agent build and listed
// in the assistant-runtime prompt.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::agent {

struct Skill {
  std::string Name;         // front matter "name", else the skill's folder name
  std::string Description;  // front matter "description" (may be empty)
  std::string Trigger;      // front matter "trigger"
  std::string Content;      // the text outside the front matter, trimmed
  std::string Path;         // the "SKILL.md" path built from the folder argument
};

// {"name","description","trigger" (left out when empty),"content","path"}.
void to_json(base::Json& j, const Skill& s);

// The skills of every folder in order, entries of a folder by name. Empty paths are skipped;
// a folder that cannot be listed (also a missing one) is logged at debug level
// ("skip skill dir") and skipped; only sub-folders count (files and links are ignored); a
// sub-folder without a readable "SKILL.md" is skipped. Never fails.
std::vector<Skill> LoadSkills(const std::vector<std::string>& dirs);

// Parses one "SKILL.md". Fails only when the file cannot be opened
// ("open <path>: no such file or directory"). The name is left empty when the front matter
// gives none. A file without front matter is all content.
Result<Skill> parseSkillFile(const std::string& path);

}  // namespace kelvanto::agent
