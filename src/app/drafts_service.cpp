#include "app/drafts_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "chat/bot_config.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "chat/session_config.h"
#include "config/paths.h"
#include "rpc/binder.h"

namespace kelvanto::app {
namespace fs = std::filesystem;
using base::Json;

namespace {

// An entry's file: named by the hash of its name (any text the page chooses makes a safe file
// name), holding its name beside its value.
fs::path EntryPath(const fs::path& folder, std::string_view key) {
  return folder / (base::Sha256Hex(key) + ".json");
}

// The names the page gives the entries of a conversation, and its list of failure causes.
constexpr std::string_view kConversationKinds[] = {"kelvanto.draft:", "kelvanto.unsent:", "kelvanto.edit:"};
constexpr std::string_view kFailuresName = "kelvanto.failedTurns";
// What an atomic write cut by a kill leaves beside an entry's file.
constexpr std::string_view kLeftoverMark = ".json.tmp-";

// True when the conversation is known to be gone: its session's record (its bot's, for the
// words typed before a bot has a session) is not there, or the names could not name one. A
// record that cannot be looked at for another reason keeps the entry, and so do the words
// typed before there is any bot (no bot named): that conversation does not exist yet.
bool Gone(const std::string& user, std::string_view bot, std::string_view session) {
  if (bot.empty() && session.empty()) return false;
  if (!chat::IsValidIdentifier(bot) || (!session.empty() && !chat::IsValidIdentifier(session))) return true;
  const fs::path record = session.empty() ? chat::BotDirForUser(user, bot) / chat::kBotConfigFile
                                          : chat::BotSessionDirForUser(user, bot, session) / chat::kSessionConfigFile;
  struct stat st;
  if (::stat(record.c_str(), &st) == 0) return false;
  if (errno != ENOENT && errno != ENOTDIR) return false;
  // A code project is a bot without a record of its own: the code assistant's list names it.
  return !session.empty() || !chat::ResolveManagedCodeProjectByBotID(user, bot);
}

// "<bot>/<session>" at the start of `text`, up to the next "/" after the session.
std::pair<std::string_view, std::string_view> SplitConversation(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view session = text.substr(slash + 1);
  session = session.substr(0, session.find('/'));
  return {text.substr(0, slash), session};
}

// The value an entry keeps: nullopt when its conversation is gone; the failure causes without
// those of conversations that are gone. Any other entry is not the application's to judge.
std::optional<std::string> Kept(const std::string& user, std::string_view name, const std::string& value) {
  for (std::string_view kind : kConversationKinds) {
    if (!name.starts_with(kind)) continue;
    const std::string_view rest = name.substr(kind.size());
    if (rest.find('/') == std::string_view::npos) return std::nullopt;  // names no conversation
    const auto [bot, session] = SplitConversation(rest);
    if (rest.size() != bot.size() + 1 + session.size() || Gone(user, bot, session)) return std::nullopt;
    return value;
  }
  if (name != kFailuresName) return value;
  auto list = base::ParseJson(value);
  if (!list || !list->is_array()) return value;
  Json kept = Json::array();
  for (Json& cause : *list) {
    if (cause.is_array() && !cause.empty() && cause[0].is_string()) {
      const std::string& key = cause[0].get_ref<const std::string&>();
      const auto [bot, session] = SplitConversation(key);
      // "<bot>/<session>/<message>"; an empty session is no conversation's.
      if (session.empty() || Gone(user, bot, session)) continue;
    }
    kept.push_back(std::move(cause));
  }
  if (kept.size() == list->size()) return value;
  return kept.empty() ? std::string() : base::DumpJson(kept);
}

// The name and value an entry's file holds; nullopt for a file that holds no entry.
std::optional<std::pair<std::string, std::string>> ReadEntry(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto json = base::ParseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const Json* key = base::ExactMember(*json, "key");
  const Json* value = base::ExactMember(*json, "value");
  if (!key || !value || !key->is_string() || !value->is_string()) return std::nullopt;
  return std::pair(key->get<std::string>(), value->get<std::string>());
}

// The value the entry of that name holds; "" when there is none.
std::string StoredValue(const fs::path& dir, std::string_view key) {
  auto entry = ReadEntry(EntryPath(dir, key));
  return entry && entry->first == key ? std::move(entry->second) : std::string();
}

}  // namespace

void DraftsService::Register(rpc::Bindings& b) {
  rpc::Bind(b, "GetPageDrafts", this, &DraftsService::GetPageDrafts);
  rpc::Bind(b, "SavePageDrafts", this, &DraftsService::SavePageDrafts);
  rpc::Bind(b, "SavePageDraftsOver", this, &DraftsService::SavePageDraftsOver);
}

Result<std::string> DraftsService::user() const {
  auto user = user_ ? user_() : config::DefaultUserUUID();
  if (!user) return Wrap(user.error(), "get user uuid");
  KV_TRY(config::ValidateUserID(*user));
  return *user;
}

Result<std::map<std::string, std::string>> DraftsService::GetPageDrafts() const {
  const std::string who = KV_TRY(user());
  std::lock_guard lock(mu_);
  return sweep(who, config::UserDir(who) / "drafts");
}

Status DraftsService::DropGone() const {
  const std::string who = KV_TRY(user());
  std::lock_guard lock(mu_);
  KV_TRY(sweep(who, config::UserDir(who) / "drafts"));
  return Ok();
}

Result<std::map<std::string, std::string>> DraftsService::sweep(const std::string& who, const fs::path& dir) const {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Err("read drafts {}: {}", dir.string(), ec.message());
  }
  // Listed first: the files are removed and rewritten below.
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : it) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  for (const fs::path& path : files) {
    // Every write of this folder holds the lock: a temporary file now is one a kill left.
    if (path.filename().string().find(kLeftoverMark) != std::string::npos) {
      fs::remove(path, ec);
      continue;
    }
    if (path.extension() != ".json") continue;
    auto entry = ReadEntry(path);
    if (!entry) continue;
    const auto& [name, value] = *entry;
    // A file put there under another entry's name is no entry of this one.
    if (EntryPath(dir, name) != path || value.empty()) continue;
    std::optional<std::string> kept = Kept(who, name, value);
    if (!kept || kept->empty()) {
      fs::remove(path, ec);
      continue;
    }
    if (*kept != value) {
      Json record = Json::object();
      record["key"] = name;
      record["value"] = *kept;
      (void)base::WriteFileAtomic(path, base::DumpJson(record, 2));  // read again at the next load
    }
    out[name] = std::move(*kept);
  }
  return out;
}

Status DraftsService::SavePageDrafts(const std::map<std::string, std::string>& changes) {
  KV_TRY(write(changes, nullptr));
  return Ok();
}

Result<std::map<std::string, std::string>> DraftsService::SavePageDraftsOver(const std::map<std::string, std::string>& changes,
                                                                              const std::map<std::string, std::string>& bases) {
  return write(changes, &bases);
}

Result<std::map<std::string, std::string>> DraftsService::write(const std::map<std::string, std::string>& changes,
                                                                const std::map<std::string, std::string>* bases) {
  const std::string who = KV_TRY(user());
  const fs::path dir = config::UserDir(who) / "drafts";
  std::map<std::string, std::string> refused;
  std::lock_guard lock(mu_);
  KV_TRY(base::MkdirAll(dir));
  for (const auto& [key, given] : changes) {
    if (key.empty()) return Err("save draft: an entry without a name");
    const fs::path path = EntryPath(dir, key);
    if (bases) {
      // Written over only what the page last saw there: what another page stored meanwhile
      // (words, an edit, messages not sent) goes back to this one instead of being lost under
      // a value made without it. A write of what the entry already holds changes nothing.
      auto seen = bases->find(key);
      if (seen != bases->end()) {
        std::string stored = StoredValue(dir, key);
        if (!stored.empty() && Kept(who, key, stored).value_or("").empty()) stored.clear();
        if (stored != seen->second && stored != given) {
          refused[key] = std::move(stored);
          continue;
        }
      }
    }
    // A write that reaches the application after its conversation was deleted keeps nothing.
    const std::string value = given.empty() ? given : Kept(who, key, given).value_or("");
    if (value.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) return Err("remove draft {}: {}", path.string(), ec.message());
      continue;
    }
    Json record = Json::object();
    record["key"] = key;
    record["value"] = value;
    KV_TRY(base::WriteFileAtomic(path, base::DumpJson(record, 2)));
  }
  return refused;
}

}  // namespace kelvanto::app
