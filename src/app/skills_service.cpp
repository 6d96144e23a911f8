/*
 * Turns each of the page's skill calls into work on one bot's skills folder, which BotSkillsDir
 * derives from the current user and a validated bot id. The installer, name lookup, index and
 * scanner belong to the skills module; the methods here check arguments, pass the folder on and
 * shape the reply. Remove and scan also resolve the given name to an installed one before any path
 * is built from it. The folder on disk and the index entry are changed in two separate steps, so
 * the order of those steps decides what a failure leaves behind.
 */
#include "app/skills_service.h"

#include <filesystem>
#include <system_error>

#include "app/preview_service.h"
#include "base/files.h"
#include "base/ignore.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "config/paths.h"
#include "rpc/binder.h"
#include "skills/skill_files.h"
#include "skills/skill_format.h"

namespace kelvanto::app {

namespace {

namespace fs = std::filesystem;

// The id names a folder under the user's workspace: anything but one plain path element (a
// "../", an absolute path, a NUL) is refused before any path is made from it.
Result<fs::path> BotSkillsDir(std::string_view bot_id) {
  KV_TRY(chat::ValidateIdentifier("bot id", bot_id));
  auto user = config::DefaultUserUUID();
  if (!user) return Wrap(user.error(), "get user uuid");
  return fs::path(chat::BotDirForUser(*user, bot_id)) / skills::kSkillsDir;
}

}  // namespace

skills::InstallOptions SkillInstallOptions() {
  skills::InstallOptions options{skills::SourceSettingsFromEnvironment(), {}};
  // The callback captures nothing, so it stays valid however long the options are kept. It asks
  // for the preview policy at each call instead of holding one from the time the options were
  // built.
  options.private_path = [](const std::string& path) {
    return preview::IsSensitiveTarget(path, PreviewService::policy());
  };
  return options;
}

void SkillsService::Start(const Context&) { skills::RemoveInstallLeftovers(options_); }

void SkillsService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "InstallSkill", this, &SkillsService::InstallSkill);
  rpc::Bind(b, "ListInstalledSkills", this, &SkillsService::ListInstalledSkills);
  rpc::Bind(b, "RemoveInstalledSkill", this, &SkillsService::RemoveInstalledSkill);
  rpc::Bind(b, "ScanSkillSecurity", this, &SkillsService::ScanSkillSecurity);
}

Result<base::Json> SkillsService::InstallSkill(const Context& ctx, std::string_view source, std::string_view url, std::string_view name,
                                               std::string_view bot_id) {
  if (url.empty()) return Err("url is required");
  if (bot_id.empty()) return Err("bot_id is required");
  const fs::path dir = KV_TRY(BotSkillsDir(bot_id));
  skills::InstallResult r = KV_TRY(skills::Install(ctx, dir, "skill", source, url, name, options_));
  skills::SkillMetadata md;
  // An unreadable SKILL.md does not fail the install: md keeps its default values and the index
  // entry is written with those.
  if (auto text = base::ReadDataFile(fs::path(r.path) / "SKILL.md")) md = skills::ParseInstalledSkillMetadata(*text);
  // The bot folder is the workspace the index lives in.
  base::IgnoreError(skills::UpdateSkillsIndex(dir.parent_path(), r.name, md.description, md.trigger, false),
                    "skills index not updated; the skill is installed but not listed");
  base::Json out = base::Json::object();
  out["name"] = r.name;
  out["path"] = r.path;
  out["source"] = r.source;
  out["message"] = r.message;
  out["security"] = skills::SecurityReportJson(r.security);
  return out;
}

Result<base::Json> SkillsService::ListInstalledSkills(std::string_view bot_id) {
  if (bot_id.empty()) return Err("bot_id is required");
  const fs::path dir = KV_TRY(BotSkillsDir(bot_id));
  auto text = base::ReadDataFile(dir / skills::kIndexFile);
  base::Json out = base::Json::array();
  if (!text) {
    // A bot without an index has no skills to show, which is an ordinary answer. Other read errors
    // are passed on, so a page never mistakes an unreadable index for an empty one.
    if (is(text.error(), ErrorKind::kNotExist)) return out;
    return Wrap(text.error(), "read skills index");
  }
  for (const auto& e : KV_TRY(skills::ParseSkillsIndex(*text))) {
    base::Json item = base::Json::object();
    item["name"] = e.name;
    item["description"] = e.description;
    item["trigger"] = e.trigger;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

// The page's methods name a name that sanitises to nothing as a missing argument, as they
// always have; every other refusal keeps its own reason.
Result<std::string> installedSkillName(const fs::path& dir, std::string_view skill_name) {
  // The refusal is recognised by its exact text, so kSkillNameRequired has to stay the very
  // message the lookup returns; otherwise the page would get the module's wording instead.
  auto name = skills::InstalledSkillName(dir, skill_name);
  if (!name && name.error().text() == skills::kSkillNameRequired) return Err("bot_id and skill_name are required");
  return name;
}

}  // namespace

Status SkillsService::RemoveInstalledSkill(std::string_view bot_id, std::string_view skill_name) {
  if (bot_id.empty() || skill_name.empty()) return Err("bot_id and skill_name are required");
  const fs::path dir = KV_TRY(BotSkillsDir(bot_id));
  const std::string name = KV_TRY(installedSkillName(dir, skill_name));
  std::error_code ec;
  // An empty name must not get this far: dir / "" is the skills folder itself, and all the bot's
  // skills would go. A folder that is already gone is no error to remove_all, so a call repeated
  // after a failed index update still reaches the index.
  fs::remove_all(dir / name, ec);
  if (ec) return Err("remove skill dir: unlinkat {}: {}", (dir / name).string(), ec.message());
  // The index entry goes last. When the folder cannot be removed, the return above leaves the
  // skill listed, and the page can try again.
  return skills::RemoveAppSkillIndex(dir, name);
}

Result<base::Json> SkillsService::ScanSkillSecurity(std::string_view bot_id, std::string_view skill_name) {
  if (bot_id.empty() || skill_name.empty()) return Err("bot_id and skill_name are required");
  const fs::path dir = KV_TRY(BotSkillsDir(bot_id));
  const std::string name = KV_TRY(installedSkillName(dir, skill_name));
  return skills::SecurityReportJson(skills::ScanSecurity(dir / name));
}

}  // namespace kelvanto::app
