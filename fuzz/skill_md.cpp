// A "SKILL.md" as a bot folder's skill and as a global skill (read from a file).
#include <fstream>

#include "agent/skills.h"
#include "base/text.h"
#include "fuzz_check.h"
#include "workspace/skill_file.h"

namespace kv_fuzz_skill_md {

namespace base = kelvanto::base;
namespace workspace = kelvanto::workspace;

namespace {

bool Trimmed(std::string_view s) { return base::TrimSpace(s) == s; }

}  // namespace

KV_FUZZ_TARGET(skill_md) {
  const std::string_view s = kelvanto::fuzz::AsText(data, size);

  const workspace::BotSkill skill = workspace::ParseBotSkill(s);
  for (const std::string& field : {skill.Name, skill.Description, skill.Trigger, skill.Content}) {
    KV_FUZZ_CHECK(Trimmed(field));
  }
  // The content must be one unbroken slice of the input, not text put together from several
  // places; empty content passes.
  KV_FUZZ_CHECK(s.find(skill.Content) != std::string_view::npos);

  const std::vector<std::string> parts = base::Split(s, "\n");
  // These views point into the strings of parts, which must stay alive and unchanged while lines
  // is used.
  const std::vector<std::string_view> lines(parts.begin(), parts.end());
  const workspace::SkillFrontMatter fm = workspace::ScanSkillFrontMatter(lines);
  // A closing line needs an earlier opening one, and both are indexes: in 3 lines, open 0 with
  // close 2 passes, close 3 fails.
  KV_FUZZ_CHECK(!fm.close_line || (fm.open_line && *fm.open_line < *fm.close_line && *fm.close_line < lines.size()));
  KV_FUZZ_CHECK(fm.open_line || (fm.name.empty() && fm.description.empty() && fm.trigger.empty()));

  const std::string path = (kelvanto::fuzz::ScratchDir() / "SKILL.md").string();
  {
    // Binary mode keeps the bytes as given, and the inner scope closes the stream so that they are
    // on file before parseSkillFile reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  auto global = kelvanto::agent::parseSkillFile(path);
  KV_FUZZ_CHECK(global.has_value());
  for (const std::string& field : {global->Name, global->Description, global->Trigger, global->Content}) {
    KV_FUZZ_CHECK(Trimmed(field));
  }
  return 0;
}

}  // namespace kv_fuzz_skill_md
