/*
 * Writes the front matter of a skill's Markdown file, reads it back in three ways and turns user
 * input into skill names. The readers split the text into lines and look for --- fences, but
 * differ in what may stand before the first fence and in how a key is matched. Names are first
 * rewritten by a sanitiser, whose result UsableSkillName can then accept or refuse.
 */
#include "skills/skill_format.h"

#include <vector>

#include "base/text.h"
#include "skills/skill_files.h"

namespace kelvanto::skills {

namespace {

using base::TrimSpace;

// The parts are views into text, which must outlive them. The result is never empty: "" gives one
// empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// "key: value" with ':' after the first character: trimmed key and value.
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
  // Splits at the first colon, so "trigger: at 10:30" keeps the value "at 10:30".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  key = TrimSpace(line.substr(0, colon));
  value = TrimSpace(line.substr(colon + 1));
  return true;
}

// Deletes each occurrence of `what`, left to right without overlap.
std::string DeleteAll(std::string_view s, std::string_view what) { return base::ReplaceAll(s, what, ""); }

// One pass is not enough for a long run of dashes: "----" becomes "--" and only then "-".
std::string CollapseAndStripDashes(std::string s) {
  while (s.find("--") != std::string::npos) s = base::ReplaceAll(s, "--", "-");
  size_t b = 0;
  size_t e = s.size();
  while (b < e && s[b] == '-') ++b;
  while (e > b && s[e - 1] == '-') --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string FormatSkillMd(std::string_view name, std::string_view description, std::string_view trigger,
                          std::string_view content) {
  std::string out = "---\n";
  out.append("name: ").append(name).append("\n");
  out.append("description: ").append(description).append("\n");
  if (!trigger.empty()) out.append("trigger: ").append(trigger).append("\n");
  out.append("---\n\n");
  out.append(content);
  return out;
}

SkillMetadata ParseInstalledSkillMetadata(std::string_view text) {
  SkillMetadata md;
  bool inside = false;
  for (std::string_view line : Lines(text)) {
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed == "---") {
      // Each fence toggles the state. Before the first one only blank lines are allowed; other
      // text ends the search, and so does body text after the closing one.
      inside = !inside;
      continue;
    }
    if (!inside) {
      if (!trimmed.empty()) break;
      continue;
    }
    std::string_view key, value;
    if (!SplitKeyValue(line, key, value)) continue;
    if (key == "description") md.description = value;
    if (key == "trigger") md.trigger = value;
  }
  return md;
}

ListedMetadata ParseListingMetadata(std::string_view text) {
  ListedMetadata md;
  int fences = 0;
  for (std::string_view line : Lines(text)) {
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed == "---") {
      // Text before the first fence is skipped here, where ParseInstalledSkillMetadata would stop;
      // the second fence ends the search for good.
      if (++fences == 2) break;
      continue;
    }
    if (fences == 0) continue;
    // 12 and 8 are the lengths of the keys with their colon. The colon must follow the key
    // directly: "trigger : x" is not matched here, but it is by SplitKeyValue, which trims the
    // key.
    if (trimmed.starts_with("description:")) md.description = std::string(TrimSpace(trimmed.substr(12)));
    if (trimmed.starts_with("trigger:")) md.trigger = std::string(TrimSpace(trimmed.substr(8)));
  }
  return md;
}

SkillDocSections ParseSkillDocSections(std::string_view text) {
  std::vector<std::string> tools, agents;
  std::vector<std::string>* open = nullptr;
  int fences = 0;
  for (std::string_view line : Lines(text)) {
    if (TrimSpace(line) == "---") {
      if (++fences == 2) break;
      continue;
    }
    if (fences == 0) continue;
    // A key starts in the first column, so an indented "  Note: x" stays text of the open block.
    const bool key_line = !line.empty() && line[0] != ' ' && line[0] != '\t' && line.find(':') != 0 &&
                          line.find(':') != std::string_view::npos;
    if (open && !key_line && (line.starts_with("  ") || line.starts_with("\t"))) {
      std::string_view rest = line;
      // Removes one level of indent and no more: four spaces leave two, which keeps nested
      // Markdown lists nested.
      if (rest.starts_with("  ")) rest.remove_prefix(2);
      if (rest.starts_with("\t")) rest.remove_prefix(1);
      open->emplace_back(rest);
      continue;
    }
    open = nullptr;
    if (!key_line) continue;
    std::string_view key, value;
    (void)SplitKeyValue(line, key, value);
    std::vector<std::string>* doc = key == "tools_doc" ? &tools : key == "agents_doc" ? &agents : nullptr;
    if (!doc) continue;
    if (value.empty() || value == "|" || value == ">") {
      open = doc;
    } else {
      doc->emplace_back(value);
    }
  }
  return SkillDocSections{std::string(TrimSpace(base::Join(tools, "\n"))),
                          std::string(TrimSpace(base::Join(agents, "\n")))};
}

// Dashes are collapsed last because the earlier steps create them: "My__Cool Skill/../" becomes
// "my--cool-skill", then "my-cool-skill". The result can be empty or only dots, as "..." gives
// ".", so it still needs UsableSkillName.
std::string SanitizeSkillName(std::string_view name) {
  std::string s = base::ToLower(TrimSpace(name));
  s = base::ReplaceAll(s, " ", "-");
  s = base::ReplaceAll(s, "_", "-");
  s = DeleteAll(s, "..");
  s = DeleteAll(s, "/");
  s = DeleteAll(s, "\\");
  return CollapseAndStripDashes(std::move(s));
}

std::string SanitizePackageName(std::string_view name) {
  std::string s = SanitizeSkillName(name);
  if (s.starts_with('@')) s.erase(0, 1);
  // Collapsed and stripped again because the @ may have hidden a leading dash: "@-x" becomes "-x",
  // then "x".
  return CollapseAndStripDashes(std::move(s));
}

namespace {

// Runes a folder name and an index key may hold: visible ASCII and the other scripts'
// characters; never a control, a line or paragraph separator, or an invisible formatting
// rune (bidi overrides and isolates, zero-width marks), which would show a name that is not
// the one compared.
bool PlainNameRune(char32_t r) {
  if (r < 0x80) return r > 0x20 && r < 0x7f;
  if (r < 0xa0) return false;  // C1 controls
  if (r == 0xad || r == 0x61c || r == 0x180e || r == 0xfeff) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

}  // namespace

bool UsableSkillName(std::string_view name) {
  if (name.empty() || name.find_first_not_of('.') == std::string_view::npos) return false;
  // The index shares the skills folder with the skill folders.
  if (name == kIndexFile) return false;
  // Checked before the loop, which then steps over whole runes by their width.
  if (!base::ValidUTF8(name)) return false;
  for (size_t i = 0; i < name.size();) {
    size_t width = 1;
    if (!PlainNameRune(base::DecodeRune(name, i, &width))) return false;
    i += width;
  }
  return true;
}

}  // namespace kelvanto::skills
