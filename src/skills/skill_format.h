#pragma once
// The skill folder format: a skill is skills/<name>/SKILL.md, a front matter of "key: value"
// lines between two "---" lines followed by Markdown. This file holds the one writer, the
// three readers (each reads the front matter a little differently, and each difference is
// relied on by its caller) and the name rules. Pure functions; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace kelvanto::skills {

// The exact SKILL.md that "skill_create" and the channel tools write: front matter with
// name, description and (only when not empty) trigger, an empty line, then the content as it
// is (no newline added). Values are written unquoted.
std::string FormatSkillMd(std::string_view name, std::string_view description, std::string_view trigger,
                          std::string_view content);

struct SkillMetadata {
  std::string description;
  std::string trigger;
};
// The metadata reader: "---" lines toggle the front matter; outside it any other non-empty
// line stops reading; inside it, "key: value" lines (':' after the first character) set
// description and trigger, a later line winning.
SkillMetadata ParseInstalledSkillMetadata(std::string_view text);

struct ListedMetadata {
  std::optional<std::string> description;  // present when the line exists, even when empty
  std::optional<std::string> trigger;
};
// The listing reader: between the first and the second trimmed "---", a trimmed line that
// starts with "description:" or "trigger:" gives the trimmed rest.
ListedMetadata ParseListingMetadata(std::string_view text);

struct SkillDocSections {
  std::string tools_doc;
  std::string agents_doc;
};
// The doc-section reader: "tools_doc" and "agents_doc" as one-line values or as blocks opened
// by an empty value, "|" or ">" and made of the following lines indented by two spaces or a
// tab (the indent removed); the first other line closes a block. Repeated keys accumulate.
SkillDocSections ParseSkillDocSections(std::string_view text);

// The skill-name rule: trim, lower-case, " " and "_" to "-", delete "..", "/" and "\",
// collapse "--", strip "-" at both ends. "Daily Report" -> "daily-report", "../" -> "".
std::string SanitizeSkillName(std::string_view name);
// The package-name rule of the installer: the skill-name rule, then one leading "@" removed
// and "-" collapsed and stripped again ("@acme/Code Review" -> "acmecode-review").
std::string SanitizePackageName(std::string_view name);
// Whether a sanitised name may be used as a folder under skills/ and a key of its index: not
// empty, not made of dots only ("." would be the skills folder itself, ".." its parent), not
// the index's own name, and only visible characters (no NUL, line break, other control or
// bidi and zero-width formatting rune), so that the name shown is the name compared.
bool UsableSkillName(std::string_view name);

}  // namespace kelvanto::skills
