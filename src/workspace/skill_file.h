#pragma once
// The front matter of a "SKILL.md": a block between two lines that read "---", holding
// "key: value" lines. Bot skills and the global skills share the scanner; they differ in
// how they split lines and which text counts as the body.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "workspace/bot_context.h"

namespace kelvanto::workspace {

struct SkillFrontMatter {
  std::optional<size_t> open_line;   // index of the opening "---" line
  std::optional<size_t> close_line;  // index of the closing "---" line
  std::string name;
  std::string description;
  std::string trigger;
};

// Walks the lines: the first line whose trimmed text is "---" opens the front matter, the
// next one closes it and ends the walk; lines before the opening are passed over. Inside, a
// line whose first ':' stands after its first character gives a trimmed key and value; the
// keys "name", "description" and "trigger" (exact case) set the fields, a later line wins,
// other keys are ignored. Quotes stay part of the value.
SkillFrontMatter ScanSkillFrontMatter(std::span<const std::string_view> lines);

// A bot folder's "SKILL.md" (lines split at "\n"). The body is the text after a front matter
// closed before the last line, trimmed; otherwise the whole text, trimmed. The name is left
// empty when the front matter gives none; the caller falls back to the folder's name.
BotSkill ParseBotSkill(std::string_view text);

}  // namespace kelvanto::workspace
