/*
 * Parses a skill's text into its front matter fields and body. ParseBotSkill splits the text into
 * views, lets ScanSkillFrontMatter find the block and its keys, then cuts the body out of the
 * original text, which must stay alive meanwhile.
 */
#include "workspace/skill_file.h"

#include <vector>

#include "base/text.h"

namespace kelvanto::workspace {

namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The rest after the last "\n" is a line too, even when empty: "a\n" gives "a" and "".
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

SkillFrontMatter ScanSkillFrontMatter(std::span<const std::string_view> lines) {
  SkillFrontMatter fm;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (base::TrimSpace(line) == "---") {
      if (!fm.open_line) {
        fm.open_line = i;
        continue;
      }
      fm.close_line = i;
      break;
    }
    if (!fm.open_line) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view key = base::TrimSpace(line.substr(0, colon));
    std::string value(base::TrimSpace(line.substr(colon + 1)));
    if (key == "name") {
      fm.name = std::move(value);
    } else if (key == "description") {
      fm.description = std::move(value);
    } else if (key == "trigger") {
      fm.trigger = std::move(value);
    }
  }
  return fm;
}

BotSkill ParseBotSkill(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  SkillFrontMatter fm = ScanSkillFrontMatter(lines);

  BotSkill skill;
  skill.Name = std::move(fm.name);
  skill.Description = std::move(fm.description);
  skill.Trigger = std::move(fm.trigger);
  // With "---\nname: x\n---" nothing follows the closing line, so the whole text becomes the body.
  // One more "\n" adds an empty last line, and the body is empty.
  if (fm.close_line && *fm.close_line + 1 < lines.size()) {
    // The lines after the closing line, joined with "\n", are exactly the text after it.
    const std::string_view& next = lines[*fm.close_line + 1];
    // The pointer difference is a valid offset because the line views point into text itself.
    skill.Content = std::string(base::TrimSpace(text.substr(next.data() - text.data())));
  } else {
    skill.Content = std::string(base::TrimSpace(text));
  }
  return skill;
}

}  // namespace kelvanto::workspace
