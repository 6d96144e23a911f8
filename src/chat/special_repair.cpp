#include "chat/special_repair.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/bot_config.h"
#include "chat/managed_projects.h"
#include "config/paths.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;

namespace {

Result<bool> Exists(const fs::path& p) { return base::FileExists(p); }

}  // namespace

Status MigrateLegacySpecialAssistantDir(const fs::path& legacy, const fs::path& target, std::string_view bot_id) {
  auto legacy_there = Exists(legacy);
  auto target_there = Exists(target);
  if (!legacy_there || !*legacy_there || !target_there || *target_there) return Ok();
  KV_TRY(base::MkdirAll(target.parent_path()));
  if (std::rename(legacy.c_str(), target.c_str()) != 0) {
    return std::unexpected(Error(fmt::format("rename {} {}: {}", legacy.string(), target.string(), std::strerror(errno))));
  }
  log::Info().Str("botID", bot_id).Str("from", legacy.string()).Str("to", target.string())
      .Msg("special assistant data migrated");
  return Ok();
}

Status SpecialAssistantRepair::EnsureSpecialAssistantBotSkeleton(std::string_view user,
                                                                 const SpecialAssistantSpec& spec,
                                                                 const fs::path& bot_dir) {
  KV_TRY(base::MkdirAll(bot_dir));
  for (std::string_view sub : {"sessions", "memory", "skills", "canvas"}) KV_TRY(base::MkdirAll(bot_dir / std::string(sub)));
  if (spec.id == specialassistants::kCodeAssistantID) KV_TRY(EnsureManagedCodeProjectsManifest(user));
  struct stat st;
  if (::stat((bot_dir / kBotConfigFile).c_str(), &st) == 0) return Ok();

  BotConfig cfg;
  cfg.id = spec.id;
  cfg.name = spec.name;
  cfg.desc = spec.desc;
  cfg.icon = spec.icon;
  cfg.type = "bot";
  cfg.model = base::TrimSpace(core_.Config()->agents.defaults.model.primary);
  cfg.agentType = spec.agentType;
  cfg.securityLevel = std::string(specialassistants::kShippedSecurityLevel);
  cfg.created_at = cfg.last_active_at = core_.NowText();
  KV_TRY(core_.SaveBot(bot_dir, cfg));
  for (std::string_view name : kPersonaFiles) {
    fs::path file = bot_dir / std::string(name);
    if (::stat(file.c_str(), &st) == 0) continue;
    KV_TRY(base::WriteFileAtomic(file, ""));
  }
  log::Info().Str("botID", spec.id).Str("botDir", bot_dir.string()).Msg("special assistant auto repaired");
  return Ok();
}

Status SpecialAssistantRepair::EnsureSpecialAssistantsOnStart(std::string_view user) {
  fs::path root = config::SpecialAssistantsPath(user);
  if (auto made = base::MkdirAll(root); !made) return Wrap(made.error(), "create special assistant root");
  for (const SpecialAssistantSpec& spec : SpecialAssistantSpecs()) {
    fs::path target = root / std::string(spec.id);
    fs::path legacy = config::WorkspacePath(user) / std::string(spec.id);
    if (auto moved = MigrateLegacySpecialAssistantDir(legacy, target, spec.id); !moved) {
      log::Warn().Str("botID", spec.id).Err(moved.error()).Msg("special assistant legacy migrate failed");
    }
    if (auto repaired = EnsureSpecialAssistantBotSkeleton(user, spec, target); !repaired) {
      log::Warn().Str("botID", spec.id).Err(repaired.error()).Msg("special assistant auto repair failed");
    }
  }
  return Ok();
}

}  // namespace kelvanto::chat
