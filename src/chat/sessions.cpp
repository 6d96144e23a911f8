/*
 * Stores each chat session as a record in a folder of its own and gives callers the ways to
 * create, list, change and delete it. An edit follows one path: check the identifiers, take the
 * session's lock, read the record again, change its part and save it through the core. Listing
 * prefers the rows the mirror holds and otherwise walks the folders; both ways compare each usable
 * record with the current rules and rewrite the stale ones under the same lock. The locks are
 * plain mutexes, so a helper that locks must not be called with that session's lock already held.
 * Deleting stops the running turn before it locks.
 */
#include "chat/sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "chat/session_rules.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {

namespace fs = std::filesystem;
using base::Json;

// The session identifier is checked untrimmed, because that exact text later becomes the folder
// name, while the trimmed bot identifier is handed back for the caller to use in paths and lock
// keys.
Result<std::string> CheckSessionIDs(std::string_view bot_id, std::string_view session_id) {
  std::string bot(base::TrimSpace(bot_id));
  KV_TRY(ValidateOptionalIdentifier("bot id", bot));
  KV_TRY(ValidateOptionalIdentifier("session id", session_id));
  return bot;
}

namespace {

// Adds without wrapping and keeps the total at zero or above. A sum can overflow only when both
// values have the same sign, so the sign of b tells which end was passed. The low end then becomes
// 0 in the last line: 200 plus -500 gives 0, and 1 plus INT64_MAX gives INT64_MAX.
int64_t AddClamped(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) sum = b > 0 ? INT64_MAX : INT64_MIN;
  return sum < 0 ? 0 : sum;
}

}  // namespace

// The bot identifier is trimmed here so that " b " and "b" give the same mutex, whichever form a
// caller holds.
std::mutex& Sessions::SessionLock(std::string_view bot_id, std::string_view session_id) {
  return core_.locks().Get(base::TrimSpace(bot_id), session_id);
}

void Sessions::EmitSessionsRefresh(std::string_view bot_id, std::string_view session_id) const {
  if (bot_id.empty() || session_id.empty()) return;
  core_.Emit("sessions:refresh", Json{{"botID", bot_id}, {"sessionID", session_id}});
}

// Takes no lock itself: the caller must hold SessionLock from before this call until its save, or
// a change made in between would be overwritten.
Result<Sessions::Loaded> Sessions::LoadForUpdate(std::string_view bot_id, std::string_view session_id,
                                                  std::string_view read_error) {
  if (bot_id.empty() || session_id.empty()) return Err("bot_id and session_id are required");
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  Loaded out;
  out.user = KV_TRY(core_.User());
  out.dir = BotSessionDirForUser(out.user, bot, session_id);
  auto text = ReadSessionFile(out.dir);
  // The caller's text becomes the prefix for whatever made the read fail, so by default each read
  // failure is reported as "session not found: ".
  if (!text) return Wrap(text.error(), "{}", read_error);
  auto cfg = DecodeSessionConfig(*text);
  if (!cfg) return Wrap(cfg.error(), "unmarshal session config");
  out.cfg = std::move(*cfg);
  return out;
}

std::vector<std::string> Sessions::DefaultMcpServersForNewSession(std::string_view bot_id, bool managed_project) {
  if (bot_id.empty() || managed_project || IsSpecialID(bot_id)) return {};
  auto cfg = bots_.LoadBotConfig(bot_id);
  // An unreadable bot config costs the new session its preselected services but does not stop it
  // from being created.
  if (!cfg) {
    log::Warn().Str("botID", bot_id).Err(cfg.error()).Msg("failed to load bot config for default MCP selection");
    return {};
  }
  if (NormalizeAgentType(cfg->agentType, cfg->type) != "assistant") return {};
  if (cfg->type != "bot" && cfg->type != "third-party") return {};
  auto live = core_.Config();
  // The discoverable keys go through the same filter that the listing later compares a stored
  // selection with.
  return SanitizeSessionMcpServers(*live, DiscoverableMcpServiceKeys(*live));
}

Result<ChatSessionConfig> Sessions::CreateChatSession(const CreateSessionParams& p) {
  if (p.bot_id.empty()) return Err("bot_id is required");
  std::string bot = KV_TRY(CheckSessionIDs(p.bot_id, ""));
  std::string user = KV_TRY(core_.User());
  // A bot identifier may belong to a managed code project; only when it does not must the bot's
  // config file exist. That check comes before MkdirAll, so an unknown bot gets no folders.
  auto project = ResolveManagedCodeProjectByBotID(user, bot);
  if (!project) {
    struct stat st;
    if (::stat((BotDirForUser(user, bot) / kBotConfigFile).c_str(), &st) != 0) return Err("bot not found: {}", p.bot_id);
  }
  const std::string id = base::NewUUID();
  fs::path sessions_dir = BotSessionsDirForUser(user, bot);
  fs::path dir = sessions_dir / id;
  if (auto made = base::MkdirAll(dir); !made) return Wrap(made.error(), "create session dir");
  const std::string now = core_.NowText();
  // One config serves both the model choice and nothing later in this method; the MCP defaults
  // below fetch their own.
  auto live = core_.Config();

  ChatSessionConfig s;
  s.id = id;
  s.bot_id = p.bot_id;
  if (project) s.project_id = project->id;
  s.title = base::TrimSpace(p.title);
  // A blank title is replaced by one worked out from the bot's sessions folder and the current
  // day. With "20260501-2" and "20260501- 9 notes" already there, the next one on that day is
  // "20260501-10".
  if (s.title.empty()) s.title = GenerateDefaultSessionTitle(sessions_dir, core_.Now());
  s.desc = base::TrimSpace(p.desc);
  s.model = NewSessionModel(*live);
  s.outputPath = DefaultSessionOutputPath(user, bot).string();
  s.mcpServers = DefaultMcpServersForNewSession(bot, project.has_value());
  s.created_at = s.updated_at = now;
  // Runs after the fields are filled, since it overrides the caller's title: a schedule session
  // asked for as "mine" comes out with kSchedulePrimaryTitle and a locked name.
  if (bot == specialassistants::kScheduleAssistantID) ApplySchedulePrimarySessionDefaults(s);

  // The output folder is made before the record is saved, so no record is written that points to a
  // folder which could not be created.
  if (auto made = base::MkdirAll(s.outputPath); !made) return Wrap(made.error(), "create session output dir");
  KV_TRY(core_.SaveSession(dir, s));
  log::Info().Str("sessionID", id).Str("botID", p.bot_id).Str("title", s.title).Msg("chat session created");
  return s;
}

// The callers find a stale record without the lock, so the rule is run once more on a fresh copy
// read under it. A rule returns true only when it changed its argument, and only then is the file
// saved. When reading, decoding or saving fails, the listed entry keeps the values it came with
// and the listing goes on.
void Sessions::rewriteListed(const std::string& user, std::string_view bot_id, ChatSessionConfig& listed,
                             const std::function<bool(ChatSessionConfig&)>& rule, std::string_view failure) {
  std::lock_guard lock(SessionLock(bot_id, listed.id));
  fs::path dir = BotSessionDirForUser(user, bot_id, listed.id);
  auto text = ReadSessionFile(dir);
  if (!text) return;
  auto fresh = DecodeSessionConfig(*text);
  if (!fresh) return;
  if (rule(*fresh)) {
    if (auto saved = core_.SaveSession(dir, *fresh); !saved) {
      log::Warn().Str("sessionID", listed.id).Err(saved.error()).Msg(failure);
      return;
    }
  }
  // Reached also when the rule had nothing left to change, for instance because another thread
  // repaired the record first; the entry then takes over that newer state.
  listed = std::move(*fresh);
}

// Makes sure the schedule assistant's list has a titled and locked primary session. The first
// entry that already has both is chosen, otherwise the first entry of the list, so the order the
// caller passes in matters.
void Sessions::normalizeSchedulePrimarySession(const std::string& user, std::string_view bot_id,
                                                std::vector<ChatSessionConfig>& sessions) {
  if (base::TrimSpace(bot_id) != specialassistants::kScheduleAssistantID || sessions.empty()) return;
  ChatSessionConfig* primary = &sessions.front();
  for (ChatSessionConfig& s : sessions) {
    if (base::TrimSpace(s.title) == kSchedulePrimaryTitle && s.name_locked) {
      primary = &s;
      break;
    }
  }
  // The defaults are tried on a copy first, so a primary that already has them needs neither the
  // lock nor a write.
  ChatSessionConfig probe = *primary;
  if (!ApplySchedulePrimarySessionDefaults(probe)) return;
  std::lock_guard lock(SessionLock(bot_id, primary->id));
  fs::path dir = BotSessionDirForUser(user, bot_id, primary->id);
  // The listed entry is changed before the file is touched: even when saving fails, the caller
  // still sees the primary session with its defaults.
  ApplySchedulePrimarySessionDefaults(*primary);
  auto text = ReadSessionFile(dir);
  // A read error is carried over into the decode result, so that reading, decoding and saving
  // failures all end in the one warning below.
  auto fresh = text ? DecodeSessionConfig(*text) : Result<ChatSessionConfig>(std::unexpected(text.error()));
  Status saved = Ok();
  if (fresh) {
    ApplySchedulePrimarySessionDefaults(*fresh);
    saved = core_.SaveSession(dir, *fresh);
  } else {
    saved = std::unexpected(fresh.error());
  }
  if (!saved) {
    log::Warn()
        .Str("sessionID", primary->id)
        .Str("botID", bot_id)
        .Err(saved.error())
        .Msg("persist schedule primary session defaults failed");
  }
}

Result<std::vector<ChatSessionConfig>> Sessions::ListChatSessions(std::string_view bot_id) {
  std::vector<ChatSessionConfig> sessions;
  if (bot_id.empty()) return sessions;
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, ""));
  // Rows from the mirror are used when it gives a list, even an empty one; the folder walk below
  // is for when it gives none.
  if (auto stored = core_.mirror().ListSessions(bot)) return listStored(bot, std::move(*stored));
  auto user = core_.User();
  if (!user) return sessions;
  fs::path root = BotSessionsDirForUser(*user, bot);
  std::vector<fs::path> dirs;
  std::error_code ec;
  // The folders are gathered before any record is opened, so the rewrites below do not write into
  // the tree while it is being walked.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  // A walk that fails, as it does when the bot has no sessions folder, gives an empty list instead
  // of an error or a partial one.
  if (ec) return std::vector<ChatSessionConfig>{};
  // The same config serves the whole pass, so the check outside the lock and the rule inside it
  // judge by the same settings.
  auto live = core_.Config();
  for (const fs::path& dir : dirs) {
    // A folder whose record cannot be read or decoded is left out of the list and its file is not
    // touched.
    auto text = ReadSessionFile(dir);
    if (!text) continue;
    auto decoded = DecodeSessionConfig(*text);
    if (!decoded) continue;
    ChatSessionConfig s = std::move(*decoded);
    // The folder name is the session's identifier; an odd "id" inside the file must not
    // lead the rewrites below into another folder.
    if (s.id != dir.filename().string()) continue;
    // Stored keys can go stale when services are removed: "gone", "filesystem", "filesystem"
    // becomes just "filesystem". The rule sets this one field and not updated_at, so viewing the
    // list does not move a session to the top.
    if (SanitizeSessionMcpServers(*live, s.mcpServers) != s.mcpServers) {
      rewriteListed(*user, bot, s, [&](ChatSessionConfig& c) {
        auto clean = SanitizeSessionMcpServers(*live, c.mcpServers);
        if (clean == c.mcpServers) return false;
        c.mcpServers = std::move(clean);
        return true;
      }, "failed to persist sanitized session MCP selection");
    }
    // Tests the entry as the step above may have replaced it. A model no longer configured, such
    // as "removed/model", is swapped for the one ResolveChatModel gives.
    if (ResolveChatModel(*live, s.model) != s.model) {
      rewriteListed(*user, bot, s, [&](ChatSessionConfig& c) {
        std::string model = ResolveChatModel(*live, c.model);
        if (model == c.model) return false;
        c.model = std::move(model);
        return true;
      }, "failed to persist resolved session model");
    }
    // EnsureSessionOutputDefaults changes what it is given, so it gets a copy here; the entry
    // itself takes the new values only through the locked rewrite.
    ChatSessionConfig probe = s;
    if (EnsureSessionOutputDefaults(*user, bot, &probe)) {
      rewriteListed(*user, bot, s, [&](ChatSessionConfig& c) { return EnsureSessionOutputDefaults(*user, bot, &c); },
                    "failed to persist session output defaults");
    }
    sessions.push_back(std::move(s));
  }
  // Sessions with the same change time keep the order in which the folders were walked.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const ChatSessionConfig& a, const ChatSessionConfig& b) { return a.updated_at > b.updated_at; });
  // Must follow the sort, because without a locked primary the first entry is taken, and that has
  // to be the newest.
  normalizeSchedulePrimarySession(*user, bot, sessions);
  return sessions;
}

std::vector<ChatSessionConfig> Sessions::listStored(std::string_view bot, std::vector<ChatSessionConfig> sessions) {
  auto user = core_.User();
  // Without a user the session folders cannot be located, so the rows go back just as they were
  // stored.
  if (!user) return sessions;
  auto live = core_.Config();
  for (ChatSessionConfig& s : sessions) {
    // A row names its folder only when its identifier is a plain folder name.
    if (!IsValidIdentifier(s.id)) continue;
    if (SanitizeSessionMcpServers(*live, s.mcpServers) != s.mcpServers) {
      rewriteListed(*user, bot, s, [&](ChatSessionConfig& c) {
        auto clean = SanitizeSessionMcpServers(*live, c.mcpServers);
        if (clean == c.mcpServers) return false;
        c.mcpServers = std::move(clean);
        return true;
      }, "failed to persist sanitized session MCP selection");
    }
    ChatSessionConfig probe = s;
    if (EnsureSessionOutputDefaults(*user, bot, &probe)) {
      rewriteListed(*user, bot, s, [&](ChatSessionConfig& c) { return EnsureSessionOutputDefaults(*user, bot, &c); },
                    "failed to persist session output defaults");
    }
  }
  normalizeSchedulePrimarySession(*user, bot, sessions);
  return sessions;
}

Status Sessions::DeleteChatSession(std::string_view bot_id, std::string_view session_id) {
  if (bot_id.empty() || session_id.empty()) return Err("bot_id and session_id are required");
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  // The turn is stopped and waited for before the session's lock is taken. Holding the lock here
  // could stall a turn that needs it for its last counter or model write. The deletion goes on
  // after the wait without looking at how it ended.
  KV_TRY(turns_.StopChat(bot_id, session_id));
  turns_.WaitForStreamEnd(bot_id, session_id, kStreamStopWait);
  std::string user = KV_TRY(core_.User());
  std::lock_guard lock(SessionLock(bot, session_id));
  fs::path dir = BotSessionDirForUser(user, bot, session_id);
  struct stat st;
  // Checked before the mirror is told, so an unknown or already deleted session changes nothing
  // there and is reported as not found.
  if (::stat((dir / kSessionConfigFile).c_str(), &st) != 0) return Err("session not found: {}", session_id);
  core_.mirror().MarkSessionDeleted(session_id);
  // Gone from its place in one step: a kill during the removal of a large folder must not
  // leave a session that is neither listed nor removed, and a quit must not wait for it.
  auto aside = MoveAside(dir, kSessionConfigFile);
  core_.messageStore().Forget(dir);
  if (!aside) return Wrap(aside.error(), "remove session dir");
  // The remover takes over the moved folder, so the caller does not wait for its files to go.
  core_.remover().RemoveLater(std::move(*aside));
  log::Info().Str("sessionID", session_id).Str("botID", bot_id).Msg("chat session deleted");
  return Ok();
}

Result<ChatSessionConfig> Sessions::UpdateChatSession(const UpdateSessionParams& p) {
  // Empty identifiers pass this check and are refused by LoadForUpdate; the trimmed bot identifier
  // is needed first for the lock.
  std::string bot = KV_TRY(CheckSessionIDs(p.bot_id, p.session_id));
  std::lock_guard lock(SessionLock(bot, p.session_id));
  Loaded l = KV_TRY(LoadForUpdate(p.bot_id, p.session_id));
  // The stored lock decides, before a new one is applied.
  if (!l.cfg.name_locked && !p.PreserveTitle) l.cfg.title = base::TrimSpace(p.title);
  // The name lock does not cover the description. An empty text clears it unless PreserveDesc is
  // set.
  if (!p.PreserveDesc) l.cfg.desc = base::TrimSpace(p.desc);
  // Leaves the stored lock as it is when the caller gives no value. Placed after the title step,
  // so an unlock takes effect only from the next update.
  if (p.name_locked) l.cfg.name_locked = *p.name_locked;
  l.cfg.updated_at = core_.NowText();
  KV_TRY(core_.SaveSession(l.dir, l.cfg));
  log::Info().Str("sessionID", p.session_id).Str("title", l.cfg.title).Msg("chat session updated");
  return l.cfg;
}

Status Sessions::UpdateSessionMcps(std::string_view bot_id, std::string_view session_id,
                                   const std::vector<std::string>& keys) {
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  std::lock_guard lock(SessionLock(bot, session_id));
  Loaded l = KV_TRY(LoadForUpdate(bot_id, session_id));
  // The caller's keys are filtered, not refused: " schedule_mcp ", "unknown", "schedule_mcp" is
  // stored as the single key "schedule_mcp".
  l.cfg.mcpServers = SanitizeSessionMcpServers(*core_.Config(), keys);
  l.cfg.updated_at = core_.NowText();
  return core_.SaveSession(l.dir, l.cfg);
}

Result<ChatSessionConfig> Sessions::UpdateSessionModel(std::string_view bot_id, std::string_view session_id,
                                                       std::string_view model) {
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  std::lock_guard lock(SessionLock(bot, session_id));
  Loaded l = KV_TRY(LoadForUpdate(bot_id, session_id));
  // An unknown model is not an error; the resolved one is stored and returned, so the caller
  // should show that and not what it asked for. The change time stays, and with it the session's
  // place in the list.
  l.cfg.model = ResolveChatModel(*core_.Config(), model);
  KV_TRY(core_.SaveSession(l.dir, l.cfg));
  return l.cfg;
}

// Empty identifiers mean there is nothing to remember and count as success, unlike in the other
// edits. Scrolling is no change of the session, so updated_at is left alone.
Status Sessions::UpdateSessionScrollPos(std::string_view bot_id, std::string_view session_id, double pos) {
  if (bot_id.empty() || session_id.empty()) return Ok();
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  std::string who = KV_TRY(core_.RawUser());
  std::lock_guard lock(SessionLock(bot, session_id));
  fs::path dir = BotSessionDirForUser(who, bot, session_id);
  std::string text = KV_TRY(ReadSessionFile(dir));
  ChatSessionConfig cfg = KV_TRY(DecodeSessionConfig(text));
  cfg.scrollPos = pos;
  return core_.SaveSession(dir, cfg);
}

Status Sessions::IncrementSessionStats(std::string_view bot_id, std::string_view session_id, int64_t tokens,
                                       int64_t replies) {
  if (bot_id.empty() || session_id.empty()) return Err("bot_id and session_id are required");
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  // Comes after the identifier check, so a malformed identifier still fails, and before the lock,
  // so a call that adds nothing neither writes the file nor moves the change time.
  if (tokens == 0 && replies == 0) return Ok();
  std::lock_guard lock(SessionLock(bot, session_id));
  Loaded l = KV_TRY(LoadForUpdate(bot_id, session_id));
  // Negative amounts are accepted and lower a total, but not below zero.
  l.cfg.token_total = AddClamped(l.cfg.token_total, tokens);
  l.cfg.response_total = AddClamped(l.cfg.response_total, replies);
  l.cfg.updated_at = core_.NowText();
  return core_.SaveSession(l.dir, l.cfg);
}

Result<bool> Sessions::IsSessionNameLocked(std::string_view bot_id, std::string_view session_id) {
  std::string bot = KV_TRY(CheckSessionIDs(bot_id, session_id));
  // Locked although it only reads, so the answer does not come from the middle of another thread's
  // change.
  std::lock_guard lock(SessionLock(bot, session_id));
  Loaded l = KV_TRY(LoadForUpdate(bot_id, session_id, "read session"));
  return l.cfg.name_locked;
}

// Has no way to report an error: when the session cannot be located, read or decoded, the
// requested model is resolved against the config alone, so the turn still gets an answer.
std::string Sessions::ResolveSessionModelForTurn(std::string_view bot_id, std::string_view session_id,
                                                 std::string_view requested) {
  auto live = core_.Config();
  if (bot_id.empty() || session_id.empty()) return ResolveChatModel(*live, requested);
  auto bot = CheckSessionIDs(bot_id, session_id);
  if (!bot) return ResolveChatModel(*live, requested);
  auto user = core_.User();
  if (!user) {
    log::Warn().Err(user.error()).Msg("failed to resolve user UUID for session model");
    return ResolveChatModel(*live, requested);
  }
  std::lock_guard lock(SessionLock(*bot, session_id));
  fs::path dir = BotSessionDirForUser(*user, *bot, session_id);
  auto text = ReadSessionFile(dir);
  if (!text) {
    log::Warn().Str("botID", bot_id).Str("sessionID", session_id).Err(text.error()).Msg("failed to read session model");
    return ResolveChatModel(*live, requested);
  }
  auto cfg = DecodeSessionConfig(*text);
  if (!cfg) {
    log::Warn().Str("botID", bot_id).Str("sessionID", session_id).Err(cfg.error()).Msg("failed to parse session model");
    return ResolveChatModel(*live, requested);
  }
  std::string_view wanted = base::TrimSpace(requested);
  // A non-blank request wins over the stored model, and either one is resolved before use. With
  // "openai/gpt-b" stored and "nobody/x" requested, the result is the primary model, which then
  // replaces the stored one.
  std::string model = ResolveChatModel(*live, wanted.empty() ? std::string_view(cfg->model) : wanted);
  if (model != cfg->model) {
    cfg->model = model;
    // A failed save is only logged; this turn still runs with the resolved model.
    if (auto saved = core_.SaveSession(dir, *cfg); !saved) {
      log::Warn().Str("botID", bot_id).Str("sessionID", session_id).Err(saved.error()).Msg("failed to persist session model");
    }
  }
  return model;
}

}  // namespace kelvanto::chat
