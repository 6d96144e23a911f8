#include "channels/channel_handler.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/ignore.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "chat/session_rules.h"
#include "chat/turn_registry.h"
#include "stream/stream_state.h"
#include "workspace/bot_context.h"
#include "workspace/turn_context.h"

namespace kelvanto::channels {

namespace {

constexpr size_t kClosedTitleRunes = 30;
// Enough of a sender id to recognise it in a folder listing.
constexpr size_t kReadableSenderChars = 24;
// 64 bits of the id's hash: two senders never meet by chance.
constexpr size_t kSenderHashChars = 16;

bool IsPlainIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsHashHex(std::string_view s) {
  if (s.size() != kSenderHashChars) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// How a hashed id ends: "-" and the hash's lower-case hex digits, or the bare hash of a sender
// with nothing readable ("ch-<hash>", the form earlier versions stored).
bool EndsLikeHashedID(std::string_view s) {
  if (IsHashHex(s)) return true;
  return s.size() > kSenderHashChars && s[s.size() - kSenderHashChars - 1] == '-' &&
         IsHashHex(s.substr(s.size() - kSenderHashChars));
}

// "--" and decimal digits: how a "/new" id ends.
bool EndsLikeNewID(std::string_view s) {
  const size_t digits = s.size() - (s.find_last_not_of("0123456789") + 1);
  return digits > 0 && s.size() >= digits + 2 && s.substr(s.size() - digits - 2, 2) == "--";
}

// "ch-", the readable letters and digits of the sender (other runs as "_"), "-" and a hash of
// the whole sender.
std::string HashedSessionID(std::string_view sender) {
  std::string readable;
  for (char c : sender) {
    if (readable.size() >= kReadableSenderChars) break;
    if (IsPlainIDChar(c)) readable += c;
    else if (!readable.empty() && readable.back() != '_') readable += '_';
  }
  while (!readable.empty() && readable.back() == '_') readable.pop_back();
  const std::string hash = base::Sha256Hex(sender).substr(0, kSenderHashChars);
  // Nothing readable: "ch-<hash>", as stored sessions of such senders are already named.
  if (readable.empty()) return fmt::format("ch-{}", hash);
  return fmt::format("ch-{}-{}", readable, hash);
}

}  // namespace

// The three forms never meet: a plain id never ends like a hashed or a "/new" one, a hashed
// id ends in the hash, and a "/new" id is another id, "--" and the seconds.
std::string ChannelSessionID(std::string_view sender) {
  std::string plain = fmt::format("ch-{}", sender);
  if (chat::IsValidIdentifier(plain) && !EndsLikeHashedID(sender) && !EndsLikeNewID(plain)) return plain;
  return HashedSessionID(sender);
}

std::string ChannelNewSessionID(std::string_view sender, int64_t unix_seconds) {
  const std::string suffix = fmt::format("--{}", unix_seconds);
  std::string id = ChannelSessionID(sender) + suffix;
  return chat::IsValidIdentifier(id) ? id : HashedSessionID(sender) + suffix;
}

std::string ChannelAgentKey(std::string_view bot_id, std::string_view sender) {
  return fmt::format("dingtalk:{}:{}", bot_id, sender);
}

ChannelHandlers::ChannelHandlers(ChannelHandlerDeps deps) : deps_(std::move(deps)) {}

MessageHandler ChannelHandlers::MakeHandler(std::string bot_id, std::filesystem::path bot_dir) {
  return [this, bot_id = std::move(bot_id), bot_dir = std::move(bot_dir)](
             const Context& ctx, const std::string& sender, const std::string& nick, const std::string& text,
             const std::string& /*conversation*/, bool /*group*/) {
    return Handle(ctx, bot_id, bot_dir, sender, nick, text);
  };
}

namespace {

namespace fs = std::filesystem;

// The sender's binding file in the bot's folder; the sender may be any text, the name is not.
fs::path SenderBindingFile(const fs::path& bot_dir, std::string_view sender) {
  return bot_dir / kSenderBindingsDir / base::Sha256Hex(sender);
}

bool SessionStored(const fs::path& sessions_dir, std::string_view id) {
  auto there = base::FileExists(sessions_dir / id / chat::kSessionConfigFile);
  return there && *there;
}

// A stored session that records this sender: the one they last used (the latest "updated_at",
// which every stored message moves on). A sender can have several: one each version named for
// them ("ch-" and the id as given, the hashed id) and those "/new" opened.
std::string RecordedSenderSession(const fs::path& sessions_dir, std::string_view sender) {
  std::string best;
  std::optional<base::SysTime> best_time;
  std::error_code ec;
  for (fs::directory_iterator it(sessions_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Only sessions: a deleted one's folder on its way out is named otherwise.
    const std::string id = it->path().filename().string();
    if (!chat::IsValidIdentifier(id)) continue;
    auto text = chat::ReadSessionFile(it->path());
    if (!text) continue;
    auto cfg = chat::DecodeSessionConfig(*text);
    if (!cfg || cfg->channel_sender != sender) continue;
    const std::optional<base::SysTime> when = base::ParseRFC3339(cfg->updated_at);
    if (best.empty() || (when && (!best_time || *when > *best_time))) {
      best = id;
      best_time = when;
    }
  }
  return best;
}

}  // namespace

std::string ChannelHandlers::getChannelSenderSession(std::string_view bot_id, std::string_view sender) {
  auto user = deps_.chat->core().RawUser();
  auto bot = chat::CheckSessionIDs(bot_id, "");
  if (!user || !bot || base::IsBlank(bot_id)) return ChannelSessionID(sender);
  const fs::path bot_dir = chat::BotDirForUser(*user, *bot);
  const fs::path sessions_dir = chat::BotSessionsDirForUser(*user, *bot);
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (auto stored = base::ReadFile(SenderBindingFile(bot_dir, sender))) {
      id = base::TrimSpace(*stored);
      if (id.empty() || !chat::CheckSessionIDs(*bot, id)) id.clear();  // not a binding
      else if (SessionStored(sessions_dir, id)) return id;
    }
    if (id.empty()) {
      id = RecordedSenderSession(sessions_dir, sender);
      if (id.empty()) id = ChannelSessionID(sender);  // a sender seen for the first time
      storeSenderBinding(bot_dir, sender, id);
      return id;
    }
    // The conversation the sender was in was deleted: a new one starts, never one they had
    // left (its history would come back), nor one named as the deleted one.
    const std::string deleted = std::move(id);
    id = ChannelSessionID(sender);
    for (int64_t t = base::UnixMilli(clock().Now()) / 1000; id == deleted || SessionStored(sessions_dir, id); ++t) {
      id = ChannelNewSessionID(sender, t);
    }
    storeSenderBinding(bot_dir, sender, id);
  }
  resetAgentSession(ChannelAgentKey(bot_id, sender));
  return id;
}

void ChannelHandlers::setChannelSenderSession(std::string_view bot_id, std::string_view sender,
                                              std::string_view session_id) {
  auto user = deps_.chat->core().RawUser();
  auto bot = chat::CheckSessionIDs(bot_id, session_id);
  if (!user || !bot) return;
  std::lock_guard lock(mu_);
  storeSenderBinding(chat::BotDirForUser(*user, *bot), sender, session_id);
}

void ChannelHandlers::storeSenderBinding(const fs::path& bot_dir, std::string_view sender,
                                         std::string_view session_id) {
  const fs::path file = SenderBindingFile(bot_dir, sender);
  Status st = base::MkdirAll(file.parent_path(), base::kDirMode);
  if (st) st = base::WriteFileAtomic(file, session_id, base::kFileMode);
  if (!st) {
    log::Warn().Err(st.error()).Str("sessionID", session_id)
        .Msg("channel sender's session not stored; a restart may bind them elsewhere");
  }
}

void ChannelHandlers::resetAgentSession(const std::string& key) {
  if (auto a = deps_.agent ? deps_.agent() : nullptr) a->ResetSession(key);
}

Status ChannelHandlers::ensureChannelSession(std::string_view bot_id, std::string_view session_id,
                                             std::string_view title, std::string_view sender) {
  chat::Chat& chat = *deps_.chat;
  // A sender identifier is outside input: it must name one folder, nothing above it.
  std::string bot = KV_TRY(chat::CheckSessionIDs(bot_id, session_id));
  std::string user = KV_TRY(chat.core().RawUser());
  const std::filesystem::path dir = chat::BotSessionDirForUser(user, bot, session_id);
  std::lock_guard lock(chat.sessions().SessionLock(bot, session_id));
  if (KV_TRY(base::FileExists(dir / chat::kSessionConfigFile))) return Ok();
  KV_TRY(base::MkdirAll(dir, 0700));
  chat::ChatSessionConfig cfg;
  cfg.id = std::string(session_id);
  cfg.bot_id = bot;
  cfg.title = title.empty() ? std::string(session_id) : std::string(title);
  cfg.desc = std::string(kChannelSessionDesc);
  cfg.channel_sender = std::string(sender);
  cfg.model = chat::NewSessionModel(*chat.core().Config());
  cfg.created_at = base::FormatRFC3339Local(clock().Now());
  cfg.updated_at = cfg.created_at;
  return chat::SaveSessionConfig(dir, cfg);
}

std::vector<std::string> ChannelHandlers::channelSessionMcpServers(std::string_view bot_id,
                                                                   std::string_view session_id) {
  chat::Chat& chat = *deps_.chat;
  if (base::IsBlank(bot_id) || base::IsBlank(session_id)) return {};
  auto ids = chat::CheckSessionIDs(bot_id, session_id);
  auto user = chat.core().RawUser();
  if (!ids || !user) return {};
  auto text = chat::ReadSessionFile(chat::BotSessionDirForUser(*user, *ids, session_id));
  if (!text) return {};
  auto stored = chat::DecodeSessionConfig(*text);
  if (!stored) return {};
  auto cfg = chat.core().Config();
  std::vector<std::string> result = chat::SanitizeSessionMcpServers(*cfg, stored->mcpServers);
  if (result.empty()) {
    const bool managed = chat::ResolveManagedCodeProjectByBotID(*user, *ids).has_value();
    result = chat.sessions().DefaultMcpServersForNewSession(*ids, managed);
  }
  if (result != stored->mcpServers) {
    if (auto st = chat.sessions().UpdateSessionMcps(*ids, session_id, result); !st) {
      log::Warn().Err(st.error()).Str("botID", bot_id).Str("sessionID", session_id)
          .Msg("failed to store channel session MCP selection");
    }
  }
  return result;
}

std::string ChannelHandlers::handleChannelCommandNew(std::string_view bot_id, std::string_view sender,
                                                     std::string_view nick) {
  chat::Chat& chat = *deps_.chat;
  const std::string current = getChannelSenderSession(bot_id, sender);
  if (auto history = chat.messages().LoadChatMessages(bot_id, current); history && !history->empty()) {
    for (const auto& m : *history) {
      if (m.role != "user") continue;
      if (!m.content.empty()) {
        chat::UpdateSessionParams p;
        p.bot_id = std::string(bot_id);
        p.session_id = current;
        p.title = base::ReplaceAll(base::TruncateRunes(m.content, kClosedTitleRunes), "\n", " ");
        p.desc = fmt::format("{} 条消息", history->size());
        base::IgnoreError(chat.sessions().UpdateChatSession(p), "archived channel session keeps its old title");
      }
      break;
    }
  }
  resetAgentSession(ChannelAgentKey(bot_id, sender));
  const std::string next = ChannelNewSessionID(sender, base::UnixMilli(clock().Now()) / 1000);
  base::IgnoreError(ensureChannelSession(bot_id, next, nick, sender),
                    "channel session not created; replies still go out");
  setChannelSenderSession(bot_id, sender, next);
  return fmt::format("✅ 当前对话已归档。新对话已创建 (ID: {})，请继续发送消息。", next);
}

std::string ChannelHandlers::handleChannelCommandList(std::string_view bot_id) {
  auto sessions = deps_.chat->sessions().ListChatSessions(bot_id);
  if (!sessions || sessions->empty()) return "暂无对话记录。";
  std::string out = fmt::format("📋 共 {} 个对话：\n", sessions->size());
  size_t n = 0;
  for (const auto& s : *sessions) {
    out += fmt::format("{}. **{}** (ID: {})\n", ++n, s.title, s.id);
    out += fmt::format("   {} | {}\n", s.desc, s.updated_at);
  }
  out += "\n使用 /choice <ID> 切换对话";
  return out;
}

std::string ChannelHandlers::handleChannelCommandChoice(std::string_view bot_id, std::string_view sender,
                                                        std::string_view id) {
  auto sessions = deps_.chat->sessions().ListChatSessions(bot_id);
  if (sessions) {
    for (const auto& s : *sessions) {
      if (s.id != id) continue;
      resetAgentSession(ChannelAgentKey(bot_id, sender));
      setChannelSenderSession(bot_id, sender, s.id);
      return fmt::format("✅ 已切换到对话「{}」(ID: {})", s.title, s.id);
    }
  }
  return fmt::format("❌ 对话 {} 不存在。使用 /list 查看可用对话。", id);
}

std::shared_ptr<workspace::BotContext> ChannelHandlers::loadBotContext(const std::string& bot_id,
                                                                       const std::filesystem::path& bot_dir) {
  std::filesystem::path dir = bot_dir;
  std::optional<chat::ManagedCodeProject> managed;
  if (auto user = deps_.chat->core().RawUser()) {
    dir = chat::BotRuntimeDirForUser(*user, bot_id);
    managed = chat::ResolveManagedCodeProjectByBotID(*user, bot_id);
  }
  auto loaded = workspace::LoadBotContext(dir.string(), clock());
  if (!loaded) {
    log::Warn().Err(loaded.error()).Str("botID", bot_id).Msg("failed to load bot context for channel message");
    return nullptr;
  }
  auto bot = std::make_shared<workspace::BotContext>(std::move(*loaded));
  if (managed) {
    bot->AgentType = "code";
    bot->CodeMode = true;
    bot->RepoPath = std::string(base::TrimSpace(managed->repo_path));
  }
  return bot;
}

Result<std::string> ChannelHandlers::Handle(const Context& ctx, const std::string& bot_id,
                                            const std::filesystem::path& bot_dir, const std::string& sender,
                                            const std::string& nick, const std::string& text) {
  auto agent = deps_.agent ? deps_.agent() : nullptr;
  if (!agent) return Err("agent not initialized");
  chat::Chat& chat = *deps_.chat;
  const std::string session_id = getChannelSenderSession(bot_id, sender);
  const std::string key = ChannelAgentKey(bot_id, sender);
  if (auto st = ensureChannelSession(bot_id, session_id, nick, sender); !st) {
    log::Warn().Err(st.error()).Str("botID", bot_id).Str("sessionID", session_id)
        .Msg("failed to create channel session");
  }

  chatturn::TurnMcpSelection mcp;
  const std::vector<std::string> selection = channelSessionMcpServers(bot_id, session_id);
  if (deps_.mcp_for_turn) mcp = deps_.mcp_for_turn(bot_id, selection);

  const std::string_view command = base::TrimSpace(text);
  if (command == "/new") return handleChannelCommandNew(bot_id, sender, nick);
  if (command == "/list") return handleChannelCommandList(bot_id);
  if (command.starts_with("/choice ")) {
    return handleChannelCommandChoice(bot_id, sender, base::TrimSpace(command.substr(8)));
  }

  const std::string model = chat.sessions().ResolveSessionModelForTurn(bot_id, session_id, "");
  auto bot = loadBotContext(bot_id, bot_dir);
  if (bot) {
    bot->McpEffective = mcp.allowed;
    bot->McpStatusSummary = mcp.summary;
    // A code bot's request is classified on the handler's context, like a chat turn's.
    const chatturn::TurnClassifyInput classify{text, model, agent->Models().get()};
    chatturn::prepareSessionOutput(chat, ctx, *bot, bot_id, session_id, &classify);
  }
  const std::string turn_id = fmt::format("{}:{}:{}", bot_id, session_id, base::UnixNano(clock().Now()));
  Context turn_ctx = chatturn::buildTurnContext(ctx, bot.get(), bot_id, session_id, key, deps_.contributors.get(),
                                                deps_.code_task, turn_id);
  turn_ctx = workspace::WithCtxValue(turn_ctx, workspace::kWorkspaceDirKey, bot_dir.string());

  // Registered as the session's turn (unless a desktop turn holds the session), so deleting
  // the session or the bot stops it and waits for its end before the folder goes: its last
  // writes land before that, never in a folder made again.
  auto [run_ctx, cancel_run] = turn_ctx.WithCancel();
  turn_ctx = run_ctx;
  const std::string registry_key = chat::TurnRegistry::Key(bot_id, session_id);
  auto control = std::make_shared<chat::ChatStreamControl>(cancel_run);
  chat::TurnRegistry& registry = chat.core().registry();
  std::shared_ptr<chat::ChatStreamControl> registered;
  if (!registry.IsRegistered(registry_key)) {
    registry.Register(registry_key, control);
    registered = control;
  }
  struct Unregister {
    chat::TurnRegistry& registry;
    const std::string& key;
    const std::shared_ptr<chat::ChatStreamControl>& control;
    ~Unregister() {
      if (control) registry.Unregister(key, control);
    }
  } unregister{registry, registry_key, registered};

  // Running from before the question is stored until the turn ends: a crash in between
  // leaves the question to the start-up sweep, which marks it interrupted as it marks a
  // desktop turn's.
  stream::SessionStreamStates states(chatturn::ChatStreamStateLayout(chat), clock());
  states.markSessionStreamRunning(bot_id, session_id, turn_id);
  const auto end_turn = [&](bool failed, std::string_view why) {
    states.markSessionStreamEnded(bot_id, session_id, turn_id, failed, why);
  };

  chat::ChatMessageRecord user_msg;
  const int64_t asked = base::UnixMilli(clock().Now());
  user_msg.id = fmt::format("u-{}", asked);
  user_msg.role = "user";
  user_msg.content = text;
  user_msg.timestamp = asked;
  if (auto saved = chat.messages().SaveChatMessage(bot_id, session_id, user_msg); !saved) {
    log::Warn().Err(saved.error()).Str("botID", bot_id).Str("sessionID", session_id)
        .Msg("failed to save channel user message");
  }

  auto session = agent->GetOrCreateSessionWithContext(key, model, bot, {});
  if (!session) {
    end_turn(true, "agent session unavailable");
    return Err("agent session unavailable");
  }
  session->SetAllowedMcpServers(mcp.allowed);
  auto run = session->RunWithParts(turn_ctx, text, {});
  if (!run) {
    // A stop (a quit, the channel turned off) cut the turn: the question gets the mark a
    // desktop turn cut by the quit gets. The sender's failure answer comes from the connector.
    // A quit may reach the turn first through the registry of running turns, before the
    // channel's own context ends: either counts.
    if (ctx.Done() || turn_ctx.Done()) {
      chatturn::SaveInterruptedMark(chat, bot_id, session_id, base::UnixMilli(clock().Now()),
                                    "channel turn cut off by a stop not noted; its question stays without an answer");
    }
    end_turn(true, run.error().text());
    return std::unexpected(run.error());
  }
  auto answer = std::move(*run);

  chat::ChatMessageRecord reply;
  const int64_t answered = base::UnixMilli(clock().Now());
  reply.id = fmt::format("a-{}", answered);
  reply.role = "assistant";
  reply.content = answer.Content;
  reply.timestamp = answered;
  reply.model = answer.Model;
  reply.modelCalls = answer.ModelCalls;
  reply.tokensUsed = answer.TokensUsed;
  if (auto saved = chat.messages().SaveChatMessage(bot_id, session_id, reply); !saved) {
    log::Warn().Err(saved.error()).Str("botID", bot_id).Str("sessionID", session_id)
        .Msg("failed to save channel answer");
  }
  end_turn(false, "");
  return answer.Content;
}

}  // namespace kelvanto::channels
