#pragma once
// The skill tools the model uses in the assistant runtime: "skill_create", "skill_list",
// "skill_remove" and "skill_install". Each acts in the turn's workspace folder
// ("workspace_dir") and keeps skills/skills.json and the AGENTS.md / TOOLS.md blocks in step
// through the skills module, whose lock serialises the file rewrites. Stateless values:
// Execute may run on many threads at once.
#include "skills/install.h"
#include "tools/tool.h"

namespace kelvanto::tools::skill {

class SkillCreateTool : public Tool {
 public:
  std::string Description() const override;
  // {"status": "ok", "name", "path", "message"}; index and block failures are logged warnings.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "skill_create"; }
  Json Schema() const override;
};

class SkillListTool : public Tool {
 public:
  std::string Description() const override;
  // {"skills", "count", "source": "index"|"scan"}; no "source" without a skills folder.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "skill_list"; }
  Json Schema() const override;
};

class SkillRemoveTool : public Tool {
 public:
  std::string Description() const override;
  // {"status": "ok", "name", "message"}. A name that sanitises to nothing usable (empty, ".")
  // is refused before anything is deleted.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "skill_remove"; }
  Json Schema() const override;
};

class SkillInstallTool : public Tool {
 public:
  explicit SkillInstallTool(skills::InstallOptions options) : options_(std::move(options)) {}
  std::string Description() const override;
  // {"status": "ok", "name", "path", "source", "message", "security": {"blocked", "warnings",
  // "summary"}}; then the index, the AGENTS.md list and the package's own doc blocks, whose
  // failures are ignored.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "skill_install"; }
  Json Schema() const override;

 private:
  skills::InstallOptions options_;
};

}  // namespace kelvanto::tools::skill
