/*
 * Keeps a map of chat sessions by text key and turns each incoming message into one turn on the
 * right session. The Process methods first find or create the session, then build a request that
 * pins the agent and the message's own settings, and finally hand both to the session to run. One
 * mutex guards the session map and another guards the replaceable skills and token recorder;
 * neither is held by this code while a turn runs.
 */
#include "agent/agent.h"

#include "agent/prompt.h"
#include "base/ids.h"

namespace kelvanto::agent {

// The ID is copied before the configuration is moved from. This relies on id_ being declared ahead
// of cfg_ in the class, since members initialise in declaration order.
Agent::Agent(Key, AgentConfig cfg, std::shared_ptr<tools::Registry> tools, models::ModelManagerPtr models)
    : id_(cfg.ID),
      cfg_(std::make_shared<const AgentConfig>(std::move(cfg))),
      tools_(std::move(tools)),
      models_(std::move(models)) {}

std::shared_ptr<Agent> New(AgentConfig cfg, std::shared_ptr<tools::Registry> tools,
                           models::ModelManagerPtr models) {
  // Shared ownership is required: sessions and turn requests obtain their agent through
  // weak_from_this.
  return std::make_shared<Agent>(Agent::Key{}, std::move(cfg), std::move(tools), std::move(models));
}

std::string Agent::PolicyMode() const { return normalizePolicyMode(cfg_->PolicyMode); }

void Agent::SetTokenRecorder(std::shared_ptr<TokenRecorder> recorder) {
  std::lock_guard lock(sharedMu_);
  tokenRecorder_ = std::move(recorder);
}

std::shared_ptr<TokenRecorder> Agent::GetTokenRecorder() const {
  std::lock_guard lock(sharedMu_);
  return tokenRecorder_;
}

void Agent::SetSkills(std::vector<Skill> skills) {
  // The new list is built before locking and never altered afterwards, so a reader still holding
  // the previous pointer keeps an unchanged list.
  auto next = std::make_shared<const std::vector<Skill>>(std::move(skills));
  std::lock_guard lock(sharedMu_);
  skills_ = std::move(next);
}

std::shared_ptr<const std::vector<Skill>> Agent::Skills() const {
  std::lock_guard lock(sharedMu_);
  return skills_;
}

// Only the clock's address is kept, so the clock must outlive the agent. A null zone leaves the
// current one in place. Sessions receive both values when created, so later calls do not reach
// existing ones.
void Agent::SetTimeSource(const base::Clock& clock, std::shared_ptr<const TimeZone> zone) {
  clock_ = &clock;
  if (zone) zone_ = std::move(zone);
}

void Agent::RegisterTools(const std::vector<std::shared_ptr<tools::Tool>>& tools) { tools_->RegisterAll(tools); }

void Agent::UnregisterTool(std::string_view name) { tools_->Unregister(name); }

std::shared_ptr<Session> Agent::GetOrCreateSessionWithContext(std::string_view key, std::string_view model,
                                                              std::shared_ptr<const workspace::BotContext> bot,
                                                              const std::vector<models::Message>& history) {
  if (auto existing = GetSession(key)) {
    existing->update(model, std::move(bot));
    return existing;
  }
  Session::Init init;
  init.id = base::NewUUID();
  init.agent_id = id_;
  init.model = model.empty() ? cfg_->Model.Primary : std::string(model);
  init.bot = std::move(bot);
  init.history = history;
  // A weak reference avoids an ownership cycle, because the agent's map already owns the session.
  init.agent = weak_from_this();
  init.cfg = cfg_;
  init.clock = clock_;
  init.zone = zone_;
  auto fresh = std::make_shared<Session>(Session::Key{}, std::move(init));

  // Insert-if-absent: a session another caller stored meanwhile wins and this one is dropped.
  std::lock_guard lock(sessionsMu_);
  // If the key is already present, try_emplace leaves the unused session in its local pointer,
  // which is destroyed after the lock is released.
  auto [it, inserted] = sessions_.try_emplace(std::string(key), std::move(fresh));
  return it->second;
}

std::shared_ptr<Session> Agent::GetSession(std::string_view key) const {
  std::lock_guard lock(sessionsMu_);
  auto it = sessions_.find(std::string(key));
  return it == sessions_.end() ? nullptr : it->second;
}

void Agent::ResetSession(std::string_view key) {
  std::shared_ptr<Session> dropped;  // released after the lock
  std::lock_guard lock(sessionsMu_);
  auto it = sessions_.find(std::string(key));
  if (it == sessions_.end()) return;
  dropped = std::move(it->second);
  sessions_.erase(it);
}

// The turn holds this agent to its end (a rebuild may drop it meanwhile) and carries the
// message's own model, bot context and MCP services: a later message for the same key may
// change what the session stores before this turn ends.
TurnRequest Agent::turnRequest(const std::string& model, std::shared_ptr<const workspace::BotContext> bot,
                               std::optional<std::vector<std::string>> allowed_mcp) {
  TurnRequest req;
  // Locking the weak pointer gives null instead of throwing when no shared owner exists.
  req.agent = weak_from_this().lock();
  if (!model.empty()) req.model = model;
  req.bot = std::move(bot);
  req.allowedMcp = std::move(allowed_mcp);
  return req;
}

Result<Response> Agent::ProcessMessage(const Context& ctx, const ChatMessage& msg) {
  auto session = GetOrCreateSessionWithContext(msg.SessionKey, msg.Model, msg.BotCtx, msg.HistoryMessages);
  session->SetAllowedMcpServers(msg.AllowedMcpServers);
  return session->runTurnWith(ctx, msg.Body, msg.Parts, turnRequest(msg.Model, msg.BotCtx, msg.AllowedMcpServers),
                              nullptr);
}

Status Agent::ProcessMessageStream(const Context& ctx, const ChatMessage& msg, const StreamEmitter& emit) {
  auto session = GetOrCreateSessionWithContext(msg.SessionKey, msg.Model, msg.BotCtx, msg.HistoryMessages);
  session->SetAllowedMcpServers(msg.AllowedMcpServers);
  Result<Response> done = session->runTurnWith(
      ctx, msg.Body, msg.Parts, turnRequest(msg.Model, msg.BotCtx, msg.AllowedMcpServers), &emit);
  // Only success or the error is passed on; the finished Response is discarded here.
  if (!done) return std::unexpected(std::move(done).error());
  return Ok();
}

Result<Response> Agent::ProcessChannelMessage(const Context& ctx, const ChannelMessage& msg,
                                              std::shared_ptr<const workspace::BotContext> bot) {
  const std::string key = ChannelSessionKey(msg, bot.get());
  // The empty model keeps an existing session's model, or gives a new session the configured
  // primary. The bot is copied here because the next statement moves it.
  auto session = GetOrCreateSessionWithContext(key, "", bot, {});
  return session->runTurnWith(ctx, msg.Body, {}, turnRequest("", std::move(bot), std::nullopt), nullptr);
}

// Channel "chat" and sender "u1" give "chat:u1"; with bot "b7" the key is "b7:chat:u1", so each
// bot has its own conversation with the same sender.
std::string ChannelSessionKey(const ChannelMessage& msg, const workspace::BotContext* bot) {
  std::string key = msg.Channel + ":" + msg.From;
  if (bot != nullptr) key = bot->BotID + ":" + key;
  return key;
}

}  // namespace kelvanto::agent
