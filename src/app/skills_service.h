#pragma once
// The settings screen's skill manager: install a skill package for a bot, list, remove and
// scan its installed skills. These work in the "skills" folder of the bot's folder and keep
// only "skills.json" in step (never AGENTS.md or TOOLS.md). Bound methods run on call-pool
// threads at the same time as agent turns; the skills module's lock serialises the index.
#include <string_view>

#include "app/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "skills/install.h"

namespace kelvanto::app {

// The installer's settings for the page and the model alike: the sources the build and the
// environment name, and the files the previews never hand out refused as local sources.
skills::InstallOptions SkillInstallOptions();

class SkillsService final : public Service {
 public:
  explicit SkillsService(skills::InstallOptions options) : options_(std::move(options)) {}
  void Register(rpc::Bindings& b) override;
  // Removes the temporary copies of installs a crash or a kill cut off.
  void Start(const Context& ctx) override;

  // {"name", "path", "source", "message", "security": {"blocked", "warnings", "issues", "summary"}}.
  // The download runs under the call's context: a page that goes away or a quit ends it.
  Result<base::Json> InstallSkill(const Context& ctx, std::string_view source, std::string_view url, std::string_view name,
                                  std::string_view bot_id);
  // [{"name", "description", "trigger"}] in index order; [] without "skills.json".
  Result<base::Json> ListInstalledSkills(std::string_view bot_id);
  Status RemoveInstalledSkill(std::string_view bot_id, std::string_view skill_name);
  Result<base::Json> ScanSkillSecurity(std::string_view bot_id, std::string_view skill_name);

 private:
  skills::InstallOptions options_;
};

}  // namespace kelvanto::app
