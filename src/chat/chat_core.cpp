#include "chat/chat_core.h"

#include "base/json.h"
#include "config/paths.h"
#include "executil/executil.h"

namespace kelvanto::chat {

ChatCore::ChatCore(ChatDeps deps)
    : deps_(std::move(deps)),
      messages_(8, deps_.clock, deps_.messages_whole_text_max ? deps_.messages_whole_text_max : kMessagesMaxBytes),
      mirror_([this] { return Config(); }, deps_.clock, &messages_),
      remover_(deps_.remove_hook) {}

Status ChatCore::SaveBot(const std::filesystem::path& dir, const BotConfig& cfg) {
  KV_TRY(SaveBotConfig(dir, cfg));
  mirror_.SyncBot(cfg);
  return Ok();
}

Status ChatCore::SaveSession(const std::filesystem::path& dir, const ChatSessionConfig& cfg) {
  KV_TRY(SaveSessionConfig(dir, cfg));
  mirror_.SyncSession(cfg);
  return Ok();
}

Result<std::string> ChatCore::RawUser() const {
  return deps_.current_user ? deps_.current_user() : config::DefaultUserUUID();
}

Result<std::string> ChatCore::User() const {
  auto user = RawUser();
  if (!user) return Wrap(user.error(), "get user uuid");
  return user;
}

std::shared_ptr<const config::Config> ChatCore::Config() const {
  std::shared_ptr<const config::Config> cfg = deps_.config ? deps_.config() : nullptr;
  if (!cfg) {
    static const auto defaults = std::make_shared<const config::Config>(config::DefaultConfig());
    return defaults;
  }
  return cfg;
}

std::shared_ptr<secrets::Store> ChatCore::Secrets() const { return deps_.secrets ? deps_.secrets() : nullptr; }

base::SysTime ChatCore::Now() const { return (deps_.clock ? *deps_.clock : base::SystemClock()).Now(); }

std::string ChatCore::NowText() const { return base::FormatRFC3339Local(Now()); }

void ChatCore::Emit(std::string_view event, const base::Json& payload) const {
  if (deps_.emit) deps_.emit(event, payload);
}

Status ChatCore::OpenPath(const std::filesystem::path& path) const {
  return deps_.open_path ? deps_.open_path(path) : OpenWithDefaultHandler(path);
}

void ChatCore::BotDeleting(const std::string& bot_id) const {
  if (deps_.bot_deleting) deps_.bot_deleting(bot_id);
}

void ChatCore::StopProcesses(const std::string& owner) const {
  if (deps_.stop_processes) deps_.stop_processes(owner, true);
}

void ChatCore::ResetAgentSession(const std::string& key) const {
  if (deps_.reset_agent_session) deps_.reset_agent_session(key);
}

Status OpenWithDefaultHandler(const std::filesystem::path& path) {
  // The shell puts the opener in the background and ends at once; the opener may run as
  // long as the handler it starts, and nobody waits for it. Orphaned, it goes to init (we
  // adopt nothing), so no command's end nor our own quit touches what the user opened.
  KV_TRY(executil::LookPath("xdg-open"));
  auto cmd = executil::Command("/bin/sh", {"-c", "xdg-open \"$1\" >/dev/null 2>&1 &", "sh", path.string()});
  return cmd.Run();
}

}  // namespace kelvanto::chat
