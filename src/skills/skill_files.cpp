/*
 * Keeps the records derived from installed skills: a JSON index and marked blocks inside Markdown
 * files. Pure text functions parse, format, place and remove; the file operations wrap them in a
 * read, change and write under one mutex. The skills list is built from the index on disk, so the
 * index has to be updated before SyncAgentsSkillSection runs. InstalledSkillName, which takes no
 * lock, decides which stored name a user's input refers to.
 */
#include "skills/skill_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "skills/skill_format.h"

namespace kelvanto::skills {

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr std::string_view kListBegin = "<!-- SKILLS:BEGIN -->";
constexpr std::string_view kListEnd = "<!-- SKILLS:END -->";

Status WritePublic(const fs::path& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, base::kPublicFileMode);
}

// The file's text; "" when it does not exist.
Result<std::string> ReadOptional(const fs::path& path) {
  auto text = base::ReadDataFile(path);
  // Only a missing file counts as empty. Other read errors go back to the caller, or the next
  // write would replace a file that merely could not be read.
  if (!text && is(text.error(), ErrorKind::kNotExist)) return std::string();
  return text;
}

Status WriteIndex(const fs::path& path, const std::vector<SkillIndexEntry>& entries) {
  return WritePublic(path, FormatSkillsIndex(entries));
}

// The caller must hold SkillFileMutex() across this call, or another update between the read and
// the write would be lost.
Status PlaceInFile(const fs::path& path, std::string_view begin, std::string_view end, std::string_view block) {
  std::string text = KV_TRY(ReadOptional(path));
  return WritePublic(path, PlaceBlock(text, begin, end, block));
}

std::string_view TrimRightBlank(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}
std::string_view TrimLeftBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

}  // namespace

Json IndexEntryJson(const SkillIndexEntry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["description"] = e.description;
  if (!e.trigger.empty()) j["trigger"] = e.trigger;
  return j;
}

std::string FormatSkillsIndex(const std::vector<SkillIndexEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(IndexEntryJson(e));
  return base::DumpJson(arr, 2);
}

Result<std::vector<SkillIndexEntry>> ParseSkillsIndex(std::string_view text) {
  Json j = KV_TRY([&]() -> Result<Json> {
    auto parsed = base::ParseJson(text);
    if (!parsed) return Wrap(parsed.error(), "parse skills index");
    return parsed;
  }());
  std::vector<SkillIndexEntry> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Err("parse skills index: not a JSON array");
  for (const Json& item : j) {
    if (!item.is_object()) return Err("parse skills index: entry is not an object");
    SkillIndexEntry e;
    // A missing or null member leaves the field empty; a member of another type fails the whole
    // index. Other members are ignored and so are gone after the next rewrite.
    for (auto [field, key] : {std::pair{&e.name, "name"}, {&e.description, "description"}, {&e.trigger, "trigger"}}) {
      const Json* v = base::FindMember(item, key);
      if (!v || v->is_null()) continue;
      if (!v->is_string()) return Err("parse skills index: \"{}\" is not a string", key);
      *field = v->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The local static is built once, on first use, even with several threads. std::mutex is not
// recursive, so functions that hold it may call only helpers that do not lock.
std::mutex& SkillFileMutex() {
  static std::mutex mu;
  return mu;
}

Status UpdateSkillsIndex(const fs::path& workspace, std::string_view name, std::string_view description,
                         std::string_view trigger, bool remove) {
  std::lock_guard lock(SkillFileMutex());
  const fs::path path = workspace / kSkillsDir / kIndexFile;
  auto text = ReadOptional(path);
  if (!text) return Wrap(text.error(), "read skills.json");
  std::vector<SkillIndexEntry> entries;
  if (!text->empty()) {
    auto parsed = ParseSkillsIndex(*text);
    // Swaps the parser's prefix for this operation's own. sizeof counts the closing NUL, so 21 - 1
    // = 20 characters are cut, and substr needs each parser error to be at least that long.
    if (!parsed) return Err("parse skills.json: {}", parsed.error().text().substr(sizeof("parse skills index: ") - 1));
    entries = std::move(*parsed);
  }
  if (remove) {
    // Drops every entry of that name, while the branch below replaces just the first: with a, b, a
    // an upsert changes the first a, a removal leaves b. The index is written either way, so
    // removing from a missing index creates one holding [].
    std::erase_if(entries, [&](const SkillIndexEntry& e) { return e.name == name; });
  } else {
    SkillIndexEntry fresh{std::string(name), std::string(description), std::string(trigger)};
    auto it = std::find_if(entries.begin(), entries.end(), [&](const SkillIndexEntry& e) { return e.name == name; });
    if (it != entries.end()) {
      *it = std::move(fresh);
    } else {
      entries.push_back(std::move(fresh));
    }
  }
  return WriteIndex(path, entries);
}

// Takes no lock, which lets SyncAgentsSkillSection call it while holding the mutex.
std::optional<std::vector<SkillIndexEntry>> LoadSkillsIndex(const fs::path& workspace) {
  auto text = base::ReadDataFile(workspace / kSkillsDir / kIndexFile);
  if (!text) return std::nullopt;
  auto parsed = ParseSkillsIndex(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string SkillsListBlock(const std::vector<SkillIndexEntry>& entries) {
  std::string out(kListBegin);
  out += "\n## Installed Skills\n\n";
  for (const auto& e : entries) {
    out += "- **" + e.name + "**";
    if (!e.description.empty()) out += " — " + e.description;
    if (!e.trigger.empty()) out += " (trigger: " + e.trigger + ")";
    out += "\n";
  }
  if (entries.empty()) out += "_No skills installed._\n";
  out += kListEnd;
  return out;
}

std::string SkillBeginMarker(std::string_view name) { return "<!-- SKILL:" + std::string(name) + ":BEGIN -->"; }
std::string SkillEndMarker(std::string_view name) { return "<!-- SKILL:" + std::string(name) + ":END -->"; }

std::string SkillDocBlock(std::string_view name, std::string_view document) {
  return SkillBeginMarker(name) + "\n" + std::string(base::TrimSpace(document)) + "\n" + SkillEndMarker(name);
}

std::string PlaceBlock(std::string_view text, std::string_view begin, std::string_view end, std::string_view block) {
  // Both markers are searched from the start of the text. If the end marker comes first, say at 0
  // with the begin marker at 11, nothing is replaced and the block is appended.
  const size_t b = text.find(begin);
  const size_t e = text.find(end);
  if (b != std::string_view::npos && e != std::string_view::npos && b < e) {
    std::string out(text.substr(0, b));
    out += block;
    out += text.substr(e + end.size());
    return out;
  }
  std::string out(text);
  // One newline ends an unfinished last line, the next makes the empty line: "# Agents" and "#
  // Agents\n" both become "# Agents\n\n" before the block. An empty text gets neither.
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  out += block;
  out += '\n';
  return out;
}

std::optional<std::string> RemoveBlock(std::string_view text, std::string_view begin, std::string_view end) {
  const size_t b = text.find(begin);
  const size_t e = text.find(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e <= b) return std::nullopt;
  // Blanks on both sides go with the block, so that one empty line can be put back between the
  // parts: "before\n\n\n<B>x<E>\n\n after\n\n" gives "before\n\nafter\n".
  const std::string_view before = TrimRightBlank(text.substr(0, b));
  std::string_view after = TrimLeftBlank(text.substr(e + end.size()));
  // The file ends in exactly one newline, however many the text after the block had.
  while (after.ends_with('\n')) after.remove_suffix(1);
  // An empty string means the block was the whole text; RemoveSkillDocSection then writes the file
  // empty and does not delete it.
  if (before.empty() && after.empty()) return std::string();
  if (before.empty()) return std::string(after) + "\n";
  if (after.empty()) return std::string(before) + "\n";
  return std::string(before) + "\n\n" + std::string(after) + "\n";
}

Status SyncAgentsSkillSection(const fs::path& workspace) {
  std::lock_guard lock(SkillFileMutex());
  // Any failure to load the index counts as no skills, so the block then reads "_No skills
  // installed._".
  const std::vector<SkillIndexEntry> entries = LoadSkillsIndex(workspace).value_or(std::vector<SkillIndexEntry>{});
  return PlaceInFile(workspace / "AGENTS.md", kListBegin, kListEnd, SkillsListBlock(entries));
}

Status UpsertSkillDocSection(const fs::path& workspace, std::string_view file, std::string_view name,
                             std::string_view document) {
  std::lock_guard lock(SkillFileMutex());
  return PlaceInFile(workspace / file, SkillBeginMarker(name), SkillEndMarker(name), SkillDocBlock(name, document));
}

bool RemoveSkillDocSection(const fs::path& workspace, std::string_view file, std::string_view name) {
  std::lock_guard lock(SkillFileMutex());
  const fs::path path = workspace / file;
  auto text = base::ReadDataFile(path);
  if (!text) return false;
  auto out = RemoveBlock(*text, SkillBeginMarker(name), SkillEndMarker(name));
  if (!out) return false;
  return WritePublic(path, *out).has_value();
}

void WarnSkillFileUpdate(std::string_view message, const Error& err, std::string_view skill) {
  auto event = log::Warn();
  if (!skill.empty()) event.Str("skill", skill);
  event.Err(err).Msg(message);
}

Status RemoveAppSkillIndex(const fs::path& skills_dir, std::string_view name) {
  std::lock_guard lock(SkillFileMutex());
  const fs::path path = skills_dir / kIndexFile;
  auto text = base::ReadDataFile(path);
  if (!text) {
    if (is(text.error(), ErrorKind::kNotExist)) return Ok();
    return Wrap(text.error(), "read skills index");
  }
  std::vector<SkillIndexEntry> entries = KV_TRY(ParseSkillsIndex(*text));
  std::erase_if(entries, [&](const SkillIndexEntry& e) { return e.name == name; });
  return WriteIndex(path, entries);
}

namespace {

// One folder name under skills/ that is not the index: a stored name may hold anything else.
bool OnePlainElement(std::string_view name) {
  // Names made only of dots are refused because "." is the folder itself and ".." its parent. The
  // explicit length 2 keeps the NUL in the search set.
  return !name.empty() && name.find_first_not_of('.') != std::string_view::npos && name != kIndexFile &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool StoredSkill(const fs::path& skills_dir, std::string_view name) {
  if (!OnePlainElement(name)) return false;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // stored.
  if (fs::exists(fs::symlink_status(skills_dir / name, ec))) return true;
  auto text = base::ReadDataFile(skills_dir / kIndexFile);
  if (!text) return false;
  auto entries = ParseSkillsIndex(*text);
  return entries && std::any_of(entries->begin(), entries->end(), [&](const SkillIndexEntry& e) { return e.name == name; });
}

}  // namespace

Result<std::string> InstalledSkillName(const fs::path& skills_dir, std::string_view name) {
  std::string clean = SanitizeSkillName(name);
  // A usable sanitised name is returned without checking that such a skill exists; the lookup
  // below is only for names the rule refuses, and tries the name as given before the sanitised
  // one.
  if (UsableSkillName(clean)) return clean;
  for (std::string_view stored : {name, std::string_view(clean)}) {
    if (StoredSkill(skills_dir, stored)) return std::string(stored);
  }
  // Also true for an empty string. "..." ends here too, since sanitising turns it into ".".
  if (clean.find_first_not_of('.') == std::string::npos) return std::unexpected(Error(std::string(kSkillNameRequired)));
  if (clean == kIndexFile) return Err("skill name {} is not allowed: it is the skills index", base::Quote(clean));
  return Err("skill name {} is not allowed: it holds a control or invisible character, and no skill is installed "
             "under it",
             base::Quote(clean));
}

}  // namespace kelvanto::skills
