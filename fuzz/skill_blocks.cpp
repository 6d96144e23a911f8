// The SKILL.md readers and the managed-block rules: readers never fail and give trimmed
// documents; names sanitise to a single safe folder name; placing a block and removing it
// again gives the text back (in its normal form: no trailing blank lines).
#include "base/text.h"
#include "fuzz_check.h"
#include "skills/skill_files.h"
#include "skills/skill_format.h"

namespace kv_fuzz_skill_blocks {

namespace skills = kelvanto::skills;

namespace {

std::string_view TrimRightBlank(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

KV_FUZZ_TARGET(skill_blocks) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  const skills::SkillDocSections docs = skills::ParseSkillDocSections(s);
  KV_FUZZ_CHECK(kelvanto::base::TrimSpace(docs.tools_doc) == docs.tools_doc);
  KV_FUZZ_CHECK(kelvanto::base::TrimSpace(docs.agents_doc) == docs.agents_doc);
  const skills::SkillMetadata md = skills::ParseInstalledSkillMetadata(s);
  KV_FUZZ_CHECK(kelvanto::base::TrimSpace(md.description) == md.description);
  (void)skills::ParseListingMetadata(s);

  const std::string name = skills::SanitizeSkillName(s.substr(0, s.find('\n')));
  KV_FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
  KV_FUZZ_CHECK(!skills::UsableSkillName(name) || (name != "." && name != ".."));
  KV_FUZZ_CHECK(!name.starts_with('-') && !name.ends_with('-') && name.find("--") == std::string::npos);

  const std::string begin = skills::SkillBeginMarker("fuzz");
  const std::string end = skills::SkillEndMarker("fuzz");
  const std::string block = skills::SkillDocBlock("fuzz", docs.tools_doc);
  const std::string placed = skills::PlaceBlock(s, begin, end, block);
  KV_FUZZ_CHECK(placed.find(block) != std::string::npos);
  // Stray markers in the text make placement append again, by design; without them it is
  // idempotent and reversible.
  if (s.find("<!-- SKILL:fuzz:") == std::string_view::npos) {
    KV_FUZZ_CHECK(skills::PlaceBlock(placed, begin, end, block) == placed);
    const auto removed = skills::RemoveBlock(placed, begin, end);
    KV_FUZZ_CHECK(removed.has_value());
    const std::string_view normal = TrimRightBlank(s);
    KV_FUZZ_CHECK(*removed == (normal.empty() ? std::string() : std::string(normal) + "\n"));
  }
  return 0;
}

}  // namespace kv_fuzz_skill_blocks
