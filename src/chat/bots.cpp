/*
 * Creates, lists, reads, changes and deletes a user's bots, each a folder with a JSON profile,
 * persona texts and sessions. A call typically checks the identifier, asks core_ for the user,
 * resolves the folder and decodes the profile; edits are saved as a whole record through core_.
 * Channel credentials are merged with the stored ones on an edit, then migrated before the save. A
 * delete stops the bot's turns and channel connections before it moves the folder away. Managed
 * code projects are the exception: LoadBotConfig puts their record together from the project and
 * the code assistant's profile.
 */
#include "chat/bots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "config/paths.h"
#include "secrets/refs.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {

using base::Json;
using secrets::ChannelBinding;

Status DecodeJson(const Json& j, CreateBotParams& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("name", p.name)
      .Field("desc", p.desc)
      .Field("type", p.type)
      .Field("icon", p.icon)
      .Field("avatar", p.avatar)
      .Field("model", p.model)
      .Field("agentType", p.agentType)
      .Field("repoPath", p.repoPath)
      .Field("agents", p.agents)
      .Field("soul", p.soul)
      .Field("identity", p.identity)
      .Field("user", p.user)
      .Field("mcpServers", p.mcpServers)
      .Field("mcpPolicy", p.mcpPolicy)
      .Field("channelBindings", p.channelBindings)
      .Field("securityLevel", p.securityLevel);
  return d.Done();
}

Status DecodeJson(const Json& j, UpdateBotParams& p, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("id", p.id);
  KV_TRY(d.Done());
  // The same object is read a second time for the fields that create and update share; the pass
  // above takes only "id".
  KV_TRY(DecodeJson(j, p.fields, path));
  p.fields.type.clear();  // an update never changes the type
  return Ok();
}

namespace {

// Pairs a persona file with the key PersonaText takes. PersonaText returns the user text for a key
// it does not know, so a new row here needs its own branch there.
constexpr std::string_view kEditablePersona[][2] = {
    {"AGENTS.md", "agents"}, {"SOUL.md", "soul"}, {"IDENTITY.md", "identity"}, {"USER.md", "user"}};

const std::string& PersonaText(const CreateBotParams& p, std::string_view key) {
  if (key == "agents") return p.agents;
  if (key == "soul") return p.soul;
  if (key == "identity") return p.identity;
  return p.user;
}

std::string ReadTextOrEmpty(const Path& file) {
  // An absent or unreadable persona file reads as empty, so GetBot still answers for a bot that
  // lacks one.
  auto text = base::ReadDataFile(file);
  return text ? *text : std::string();
}

bool FileThere(const Path& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0;
}

// The bot identifier of a call: trimmed, and refused unless it can name a folder.
// A bot's own folder among the bots (a real folder, never a link, not the skills' folder nor a
// special assistant's) holding sessions but no record.
bool LeftByACutDelete(std::string_view user, std::string_view id, const Path& dir) {
  // The folder must be the very path this identifier has in the workspace; one resolved to another
  // place is not taken for the remains of a bot.
  if (id == "skills" || IsSpecialID(id) || dir != config::WorkspacePath(user) / std::string(id)) return false;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only ENOENT proves that the record is gone. A record that exists, or one that cannot be looked
  // at (EACCES, say), gives false, so a delete does not go ahead on a doubt.
  if (::lstat((dir / kBotConfigFile).c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::lstat((dir / "sessions").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> CheckedBotID(std::string_view bot_id) {
  // Trimmed first, then checked and returned in that form: callers must build paths from the
  // result, not from the text they were given.
  std::string id(base::TrimSpace(bot_id));
  KV_TRY(ValidateOptionalIdentifier("bot id", id));
  return id;
}

}  // namespace

// Replaces the bindings in place. True means they changed, so a record already on disk is out of
// date until it is written again; without a secret store they stay as they are.
bool Bots::migrateChannelSecrets(std::string_view bot_id, std::vector<ChannelBinding>& bindings) const {
  auto store = core_.Secrets();
  if (!store || bindings.empty()) return false;
  auto [moved, changed] = secrets::migrateBotChannelSecrets(*store, bot_id, std::move(bindings));
  bindings = std::move(moved);
  return changed;
}

// Fills the blanks of an edited binding from the stored one of the same channel. What the caller
// did give stays, and a stored channel missing from `given` is not added back, so leaving it out
// removes it. With the stored reference {secret: r1} and a given credential {secret: ""}, the
// result holds the reference {secret: r1}.
std::vector<ChannelBinding> Bots::MergeChannelBindingSecretRefs(const std::vector<ChannelBinding>& stored,
                                                                std::vector<ChannelBinding> given) const {
  auto store = core_.Secrets();
  for (ChannelBinding& g : given) {
    const ChannelBinding* old = nullptr;
    for (const ChannelBinding& s : stored) {
      if (s.channel == g.channel) old = &s;  // the last stored binding of the channel counts
    }
    if (!old) continue;
    auto blank = [](const std::map<std::string, std::string>& m, const std::string& key) {
      auto it = m.find(key);
      return it == m.end() || base::IsBlank(it->second);
    };
    // References go in before the plain values, because the next loop looks at the merged
    // references to decide whether a plain value is still needed.
    for (const auto& [field, ref] : old->credentialRefs) {
      if (blank(g.credentials, field) && blank(g.credentialRefs, field)) g.credentialRefs[field] = ref;
    }
    for (const auto& [field, value] : old->credentials) {
      if (base::IsBlank(value) || !blank(g.credentials, field)) continue;
      auto ref = g.credentialRefs.find(field);
      bool no_ref = ref == g.credentialRefs.end() || base::IsBlank(ref->second);
      // A stored plain value is the fallback: it is copied when the field has no reference, when
      // there is no store to look the reference up in, or when the secret is reported missing.
      // Otherwise the reference alone is kept.
      if (no_ref || !store || secrets::secretMissing(*store, ref->second)) g.credentials[field] = value;
    }
  }
  return given;
}

Result<BotConfig> Bots::CreateBot(const CreateBotParams& p) {
  if (base::TrimSpace(p.name).empty()) return Err("bot name is required");
  std::string user = KV_TRY(core_.User());
  const std::string id = base::NewUUID();
  Path dir = BotDirForUser(user, id);
  if (auto made = base::MkdirAll(dir); !made) return Wrap(made.error(), "create bot dir");

  BotConfig cfg;
  cfg.id = id;
  cfg.name = p.name;
  cfg.desc = p.desc;
  cfg.type = p.type == "third-party" ? "third-party" : "bot";
  cfg.agentType = NormalizeAgentType(p.agentType, cfg.type);
  cfg.repoPath = KV_TRY(NormalizeRepoPath(p.repoPath));
  // An assistant may go without a folder, but a code bot needs one: a blank path becomes "tmp"
  // inside the bot's workspace folder.
  if (cfg.agentType == "code" && cfg.repoPath.empty()) cfg.repoPath = KV_TRY(EnsureDefaultRepoPath(user, "general", id));
  if (!p.icon.empty()) {
    cfg.icon = p.icon;
  } else if (cfg.type == "third-party") {
    cfg.icon = "🔗";
  } else if (cfg.agentType == "code") {
    cfg.icon = "\U0001F9D1\u200D\U0001F4BB";
  } else {
    cfg.icon = "🤖";
  }
  if (!p.avatar.empty()) {
    // A bad image costs only the avatar: the failure is logged, the field stays empty and the bot
    // is still created.
    if (auto saved = SaveAvatarFromDataURL(dir, p.avatar)) {
      cfg.avatar = *saved;
    } else {
      log::Warn().Err(saved.error()).Str("botID", id).Msg("failed to save avatar, skipping");
    }
  }
  cfg.model = p.model;
  cfg.mcpServers = p.mcpServers;
  cfg.mcpPolicy = NormalizeMcpPolicyMap(p.mcpPolicy);
  cfg.channelBindings = p.channelBindings;
  cfg.securityLevel = p.securityLevel;
  cfg.created_at = cfg.last_active_at = core_.NowText();
  (void)migrateChannelSecrets(id, cfg.channelBindings);

  // The migration has run by now, so the record holds the migrated bindings. Its result can be
  // ignored because the whole record is written either way.
  KV_TRY(core_.SaveBot(dir, cfg));
  for (const auto& [file, key] : kEditablePersona) {
    if (auto wrote = base::WriteFileAtomic(dir / std::string(file), PersonaText(p, key)); !wrote) {
      return Wrap(wrote.error(), "write {}", file);
    }
  }
  // These four and the four editable ones above make up kPersonaFiles; a name added to that list
  // has to be written here too.
  for (std::string_view file : {"TOOLS.md", "HEARTBEAT.md", "BOOT.md", "MEMORY.md"}) {
    if (auto wrote = base::WriteFileAtomic(dir / std::string(file), ""); !wrote) return Wrap(wrote.error(), "write {}", file);
  }
  if (auto wrote = base::WriteFileAtomic(dir / kBootstrapFile, kBootstrapText); !wrote) {
    return Wrap(wrote.error(), "write {}", kBootstrapFile);
  }
  for (std::string_view sub : {"memory", "skills", "canvas"}) {
    if (auto made = base::MkdirAll(dir / std::string(sub)); !made) return Wrap(made.error(), "create {} dir", sub);
  }
  // Converted only after the save: the file keeps the path, the caller gets the image itself. Done
  // earlier, the whole image would land in "bot.json".
  cfg.avatar = AvatarFileToDataURL(cfg.avatar);
  log::Info().Str("botID", id).Str("name", cfg.name).Str("type", cfg.type).Msg("bot created");
  return cfg;
}

std::vector<BotConfig> Bots::ListBots() {
  // A list from the mirror is returned as it is, without the normalising and sorting below; the
  // folders are read only when the mirror gives none.
  if (auto stored = core_.mirror().ListBots()) return std::move(*stored);
  std::vector<BotConfig> bots;
  auto user = core_.User();
  if (!user) return bots;
  auto dirs = ListBotDirsForUser(*user);
  if (!dirs) return bots;
  for (const Path& dir : *dirs) {
    auto text = ReadBotFile(dir);
    // A folder whose profile cannot be read or decoded is passed over, so one damaged bot does not
    // hide the others.
    if (!text) continue;
    auto cfg = DecodeBotConfig(*text);
    if (!cfg || IsSpecialID(cfg->id)) continue;
    cfg->agentType = NormalizeAgentType(cfg->agentType, cfg->type);
    // When the folder no longer exists, normalising fails and the stored path is kept as it was.
    if (auto repo = NormalizeRepoPath(cfg->repoPath)) cfg->repoPath = *repo;
    if (cfg->avatar.empty()) cfg->avatar = FindBotAvatar(dir);
    cfg->avatar = AvatarFileToDataURL(cfg->avatar);
    bots.push_back(std::move(*cfg));
  }
  auto key = [](const BotConfig& b) -> const std::string& {
    return b.last_active_at.empty() ? b.created_at : b.last_active_at;
  };
  // Newest first, by comparing the timestamps as text, which follows time only while they share
  // one sortable form. Bots with equal keys keep the order in which their folders were listed.
  std::stable_sort(bots.begin(), bots.end(), [&](const BotConfig& a, const BotConfig& b) { return key(a) > key(b); });
  return bots;
}

Result<Json> Bots::GetBot(std::string_view bot_id) {
  std::string id = KV_TRY(CheckedBotID(bot_id));
  std::string user = KV_TRY(core_.User());
  Path dir = BotDirForUser(user, id);
  auto text = ReadBotProfile(dir, id);
  if (!text) return std::unexpected(text.error());
  auto cfg = DecodeBotConfig(*text);
  if (!cfg) return Wrap(cfg.error(), "unmarshal bot config");
  // This read can write: bindings changed by the migration are saved at once. A failed write is
  // only logged, since the answer is built from the migrated copy in memory.
  if (migrateChannelSecrets(id, cfg->channelBindings)) {
    if (auto wrote = base::WriteFileAtomic(dir / kBotConfigFile, base::DumpJson(Json(*cfg), 2)); !wrote) {
      log::Warn().Err(wrote.error()).Str("botID", id).Msg("failed to save migrated bot channel secrets");
    }
  }
  std::string repo = cfg->repoPath;
  if (auto normalized = NormalizeRepoPath(repo)) repo = *normalized;
  auto policy = NormalizeMcpPolicyMap(cfg->mcpPolicy);

  Json out = Json::object();
  out["id"] = cfg->id;
  out["name"] = cfg->name;
  out["desc"] = cfg->desc;
  out["type"] = cfg->type;
  out["icon"] = cfg->icon;
  out["avatar"] = AvatarFileToDataURL(cfg->avatar);
  out["model"] = cfg->model;
  out["agentType"] = NormalizeAgentType(cfg->agentType, cfg->type);
  out["repoPath"] = repo;
  out["agents"] = ReadTextOrEmpty(dir / "AGENTS.md");
  out["soul"] = ReadTextOrEmpty(dir / "SOUL.md");
  out["identity"] = ReadTextOrEmpty(dir / "IDENTITY.md");
  out["user"] = ReadTextOrEmpty(dir / "USER.md");
  // An empty list or map goes out as null, not as [] or {}, so the receiver must accept null.
  out["mcpServers"] = cfg->mcpServers.empty() ? Json(nullptr) : Json(cfg->mcpServers);
  out["mcpPolicy"] = policy.empty() ? Json(nullptr) : Json(policy);
  out["channelBindings"] = Json(secrets::sanitizeChannelBindingsForFrontend(cfg->channelBindings));
  // The level the bot chose: a special assistant's shipped level is not shown as a choice.
  out["securityLevel"] = specialassistants::ChosenSecurityLevel(id, cfg->securityLevel, cfg->securityLevelSetByUser);
  return out;
}

// The stored record is the base and the given fields are laid over it, so what the parameters do
// not change, such as the type, created_at and sessionSortBy, survives. Description, icon, model
// and MCP servers are taken as given: an empty one clears the stored value.
Result<BotConfig> Bots::UpdateBot(const UpdateBotParams& params) {
  const CreateBotParams& p = params.fields;
  std::string id = KV_TRY(CheckedBotID(params.id));
  if (id.empty()) return Err("bot ID is required");
  if (base::TrimSpace(p.name).empty()) return Err("bot name is required");
  std::string user = KV_TRY(core_.User());
  Path dir = BotDirForUser(user, id);
  auto text = ReadBotProfile(dir, id);
  if (!text) return std::unexpected(text.error());
  auto decoded = DecodeBotConfig(*text);
  if (!decoded) return Wrap(decoded.error(), "unmarshal bot config");
  BotConfig cfg = std::move(*decoded);

  cfg.name = p.name;
  cfg.desc = p.desc;
  cfg.icon = p.icon;
  cfg.model = p.model;
  std::string stored_type = NormalizeAgentType(cfg.agentType, cfg.type);
  // Both sides are normalised before they are compared, so a stored "" and a given "assistant"
  // count as equal; only a switch between "code" and "assistant" is refused.
  if (NormalizeAgentType(p.agentType, cfg.type) != stored_type) {
    return Err("agent type cannot be changed after bot creation");
  }
  cfg.agentType = stored_type;
  cfg.repoPath = KV_TRY(NormalizeRepoPath(p.repoPath));
  if (cfg.agentType == "code" && cfg.repoPath.empty()) {
    cfg.repoPath = KV_TRY(EnsureDefaultRepoPath(user, IsSpecialID(id) ? "special" : "general", id));
  }
  cfg.mcpServers = p.mcpServers;
  cfg.mcpPolicy = NormalizeMcpPolicyMap(p.mcpPolicy);
  // Merged before it is migrated, so a stored plain credential that the merge carries over goes
  // through the migration as well.
  cfg.channelBindings = MergeChannelBindingSecretRefs(cfg.channelBindings, p.channelBindings);
  (void)migrateChannelSecrets(id, cfg.channelBindings);
  cfg.securityLevel = p.securityLevel;
  // Only a special assistant's file needs telling its shipped level from the user's choice.
  cfg.securityLevelSetByUser = IsSpecialID(id) && !base::IsBlank(p.securityLevel);
  cfg.last_active_at = core_.NowText();

  // A data URL is a new image and an empty text removes the stored avatar; any other text, a file
  // path for instance, leaves the avatar alone.
  if (p.avatar.size() >= 5 && p.avatar.starts_with("data:")) {
    // Checked before anything is removed, so an image that does not decode leaves the old avatar
    // in place. The old files then go first, because the new one may have another extension and a
    // leftover PNG would be found before it.
    if (auto checked = CheckAvatarDataURL(p.avatar); !checked) {
      log::Warn().Err(checked.error()).Str("botID", id).Msg("failed to save avatar on update, skipping");
    } else {
      RemoveAvatarFiles(dir);
      if (auto saved = SaveAvatarFromDataURL(dir, p.avatar)) {
        cfg.avatar = *saved;
      } else {
        log::Warn().Err(saved.error()).Str("botID", id).Msg("failed to save avatar on update, skipping");
      }
    }
  } else if (p.avatar.empty() && !cfg.avatar.empty()) {
    RemoveAvatarFiles(dir);
    cfg.avatar.clear();
  }

  KV_TRY(core_.SaveBot(dir, cfg));
  for (const auto& [file, key] : kEditablePersona) {
    if (auto wrote = base::WriteFileAtomic(dir / std::string(file), PersonaText(p, key)); !wrote) {
      return Wrap(wrote.error(), "write {}", file);
    }
  }
  cfg.avatar = AvatarFileToDataURL(cfg.avatar);
  log::Info().Str("botID", id).Str("name", cfg.name).Msg("bot updated");
  return cfg;
}

Status Bots::DeleteBot(std::string_view bot_id) {
  std::string id = KV_TRY(CheckedBotID(bot_id));
  if (id.empty()) return Err("bot ID is required");
  std::string user = KV_TRY(core_.User());
  Path dir = BotDirForUser(user, id);
  // A folder without its record is what an earlier version's delete left when it was cut
  // (the record went first, the sessions stayed): deleting it again finishes that delete.
  if (!FileThere(dir / kBotConfigFile) && !LeftByACutDelete(user, id, dir)) return Err("bot not found: {}", id);
  // Turns of the bot would go on writing into the folder removed below; the code assistant's
  // folder also holds its managed projects, whose turns run under either project identifier.
  std::vector<std::string> owners = {id};
  if (id == specialassistants::kCodeAssistantID) {
    for (const ManagedCodeProject& p : ListManagedCodeProjects(user)) {
      for (const std::string& pid : {p.id, p.bot_id}) {
        if (!base::IsBlank(pid)) owners.emplace_back(base::TrimSpace(pid));
      }
    }
  }
  turns_.StopBotTurns(owners);
  core_.BotDeleting(id);  // its channel connections, whose turns write into the folder too
  core_.mirror().MarkBotDeleted(id);
  // Gone from its place in one step, the rest removed in the background: a kill leaves the
  // bot whole or gone, and a quit never waits for a large folder.
  auto aside = MoveAside(dir, kBotConfigFile);
  // Called before the result of the move is looked at, so it also runs when the move failed.
  core_.messageStore().Forget(dir);
  if (!aside) return Wrap(aside.error(), "remove bot dir");
  core_.remover().RemoveLater(std::move(*aside));
  log::Info().Str("botID", id).Msg("bot deleted");
  return Ok();
}

// The shared path for changing single fields: the record is read, edited by `change` and saved
// whole. A file that cannot be read or decoded ends the call before `change` runs and is not
// overwritten.
Result<BotConfig> Bots::touch(std::string_view bot_id, const std::function<void(BotConfig&)>& change) {
  std::string id = KV_TRY(CheckedBotID(bot_id));
  std::string user = KV_TRY(core_.User());
  Path dir = BotDirForUser(user, id);
  auto text = ReadBotFile(dir);
  if (!text) return Wrap(text.error(), "read bot config");
  auto cfg = DecodeBotConfig(*text);
  if (!cfg) return Wrap(cfg.error(), "unmarshal bot config");
  change(*cfg);
  KV_TRY(core_.SaveBot(dir, *cfg));
  return cfg;
}

Status Bots::TouchBotActive(std::string_view bot_id) {
  std::string now = core_.NowText();
  KV_TRY(touch(bot_id, [&](BotConfig& c) { c.last_active_at = now; }));
  return Ok();
}

Status Bots::UpdateBotSessionSort(std::string_view bot_id, std::string_view sort_by) {
  // Anything but "updated" is stored as "created", so an unknown order is not an error.
  std::string sort = sort_by == "updated" ? "updated" : "created";
  KV_TRY(touch(bot_id, [&](BotConfig& c) { c.sessionSortBy = sort; }));
  return Ok();
}

Status Bots::OpenBotWorkspace(std::string_view bot_id) {
  std::string id = KV_TRY(CheckedBotID(bot_id));
  std::string user = KV_TRY(core_.RawUser());  // its error as it is
  return core_.OpenPath(BotDirForUser(user, id));
}

Result<BotConfig> Bots::LoadBotConfig(std::string_view bot_id) {
  std::string id = KV_TRY(CheckedBotID(bot_id));
  if (id.empty()) return Err("bot ID is required");
  std::string user = KV_TRY(core_.User());
  // Managed projects are tried first. Their record is built in memory, with the type, agent type
  // and starting security level set here, and nothing is written.
  if (auto project = ResolveManagedCodeProjectByBotID(user, id)) {
    BotConfig cfg;
    cfg.id = id;
    cfg.name = base::TrimSpace(project->name);
    cfg.desc = base::TrimSpace(project->desc);
    cfg.icon = base::TrimSpace(project->icon);
    cfg.avatar = base::TrimSpace(project->avatar);
    cfg.model = base::TrimSpace(project->model);
    cfg.repoPath = base::TrimSpace(project->repo_path);
    cfg.created_at = base::TrimSpace(project->created_at);
    cfg.last_active_at = base::TrimSpace(project->updated_at);
    cfg.type = "bot";
    cfg.agentType = "code";
    cfg.securityLevel = "confirm";
    Path code_dir = config::SpecialAssistantsPath(user) / std::string(specialassistants::kCodeAssistantID);
    // The code assistant's profile is optional: when it cannot be read or decoded, the project
    // keeps "confirm", its own model and no MCP servers.
    if (auto text = ReadBotFile(code_dir)) {
      if (auto code = DecodeBotConfig(*text)) {
        const std::string chosen = specialassistants::ChosenSecurityLevel(specialassistants::kCodeAssistantID,
                                                                         code->securityLevel,
                                                                         code->securityLevelSetByUser);
        // Only a level that counts as the user's choice replaces "confirm"; the assistant's
        // shipped level does not carry over to its projects.
        if (!base::IsBlank(chosen)) cfg.securityLevel = base::TrimSpace(chosen);
        // The project's own model wins; the assistant's fills a blank one.
        if (cfg.model.empty()) cfg.model = base::TrimSpace(code->model);
        cfg.mcpServers = code->mcpServers;
        cfg.mcpPolicy = NormalizeMcpPolicyMap(code->mcpPolicy);
      }
    }
    if (auto repo = NormalizeRepoPath(cfg.repoPath)) cfg.repoPath = *repo;
    return cfg;
  }
  auto text = ReadBotFile(BotRuntimeDirForUser(user, id));
  if (!text) return Wrap(text.error(), "read bot config");
  auto cfg = DecodeBotConfig(*text);
  if (!cfg) return Wrap(cfg.error(), "unmarshal bot config");
  // Normalised only in the returned copy; the file is not rewritten.
  cfg->agentType = NormalizeAgentType(cfg->agentType, cfg->type);
  cfg->mcpPolicy = NormalizeMcpPolicyMap(cfg->mcpPolicy);
  if (auto repo = NormalizeRepoPath(cfg->repoPath)) cfg->repoPath = *repo;
  return cfg;
}

}  // namespace kelvanto::chat
