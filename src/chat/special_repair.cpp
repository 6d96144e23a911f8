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

// A temporary file base::WriteFileAtomic leaves when the process dies before its rename:
// "<name>.tmp-" and twelve lower-case hex digits.
bool AtomicWriteLeftover(std::string_view file, std::string_view name) {
  const std::string prefix = std::string(name) + ".tmp-";
  if (!file.starts_with(prefix) || file.size() != prefix.size() + 12) return false;
  return file.find_first_not_of("0123456789abcdef", prefix.size()) == std::string_view::npos;
}

// Removes what writes of missing persona files that a kill cut off left (only beside a file
// that is not there, so a write in flight over an existing file keeps its own); true when
// there was any.
bool RemoveCutPersonaWrites(const fs::path& bot_dir) {
  bool found = false;
  for (std::string_view name : kPersonaFiles) {
    struct stat st;
    if (::lstat((bot_dir / std::string(name)).c_str(), &st) == 0) continue;
    std::error_code ec;
    for (fs::directory_iterator it(bot_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!AtomicWriteLeftover(it->path().filename().string(), name) || !it->is_regular_file(type_ec)) continue;
      found = true;
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
  return found;
}

Status WriteMissingPersonaFiles(const fs::path& bot_dir) {
  for (std::string_view name : kPersonaFiles) {
    const fs::path file = bot_dir / std::string(name);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) continue;
    KV_TRY(base::WriteFileAtomic(file, ""));
  }
  return Ok();
}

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
  if (::stat((bot_dir / kBotConfigFile).c_str(), &st) == 0) {
    // A persona file the user deleted stays deleted; a kill in the middle of writing them (an
    // earlier version wrote them after the profile) left its temporary file: repaired.
    if (RemoveCutPersonaWrites(bot_dir)) {
      KV_TRY(WriteMissingPersonaFiles(bot_dir));
      log::Info().Str("botID", spec.id).Str("botDir", bot_dir.string()).Msg("special assistant persona files repaired");
    }
    return Ok();
  }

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
  // The profile last: a kill before it leaves a folder the next start repairs whole.
  RemoveCutPersonaWrites(bot_dir);
  KV_TRY(WriteMissingPersonaFiles(bot_dir));
  KV_TRY(core_.SaveBot(bot_dir, cfg));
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
