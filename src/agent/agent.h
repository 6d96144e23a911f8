#pragma once
// The agent: its configuration, tool registry, model manager, global skills and token
// recorder, and the in-memory sessions it carries on, each under a text key chosen by the
// caller. The entry points find or create the session for a message and run one turn on it.
//
// The application builds a new agent (with a new registry and no sessions) at start-up, on
// every configuration reload or save and on every sign-in; dropping the old agent drops its
// sessions. Sessions live in memory only; callers seed a new session from their own history.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/agent_time.h"
#include "agent/agent_types.h"
#include "agent/session.h"
#include "agent/session_settings.h"
#include "agent/skills.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "models/manager.h"
#include "models/message.h"
#include "tools/registry.h"
#include "workspace/bot_context.h"

namespace kelvanto::store {
class DB;
}

namespace kelvanto::agent {

struct AgentConfig {
  std::string ID;         // the agent's identifier and every session's AgentID ("default")
  std::string Workspace;  // carried, not read
  models::ModelConfig Model;  // Primary: the model of a new session given none
  SessionSettings Session;
  int64_t SkillInlineMax = 0;  // bot skills shown in full in the prompt; 0 (or less): all
  std::string PolicyMode;      // "strict", "tool_first" or anything else for "default"
  // Settings' command security level, as the tools of this build are given it: what a turn
  // whose bot has no level of its own applies.
  std::string SecurityLevel;
};

// The prompt policy version logged as "promptVersion" with every agent build and turn.
inline constexpr std::string_view kSystemPromptVersion = "2026-06-policy-v13";

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  class Key {
    friend std::shared_ptr<Agent> New(AgentConfig, std::shared_ptr<tools::Registry>,
                                      models::ModelManagerPtr);
    Key() = default;
  };
  Agent(Key, AgentConfig cfg, std::shared_ptr<tools::Registry> tools, models::ModelManagerPtr models);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& ID() const { return id_; }
  const std::shared_ptr<tools::Registry>& Tools() const { return tools_; }
  const models::ModelManagerPtr& Models() const { return models_; }
  const AgentConfig& Config() const { return *cfg_; }
  // normalizePolicyMode of the configured mode.
  std::string PolicyMode() const;
  std::string_view SystemPromptVersion() const { return kSystemPromptVersion; }
  // The configured settings as they stand (no defaults applied).
  agent::SessionSettings SessionSettings() const { return cfg_->Session; }

  // The recorder and the skills may be replaced while turns run; readers get a consistent
  // snapshot.
  void SetTokenRecorder(std::shared_ptr<TokenRecorder> recorder);
  std::shared_ptr<TokenRecorder> GetTokenRecorder() const;
  void SetSkills(std::vector<Skill> skills);
  std::shared_ptr<const std::vector<Skill>> Skills() const;

  // Build-time settings, before the agent is shared: where "now" and the local zone come from
  // (the system clock and the computer's zone by default), and the optional user database.
  void SetTimeSource(const base::Clock& clock, std::shared_ptr<const TimeZone> zone);
  const base::Clock& Clock() const { return *clock_; }
  const TimeZone& Zone() const { return *zone_; }
  void SetStore(std::shared_ptr<store::DB> db) { store_ = std::move(db); }
  const std::shared_ptr<store::DB>& Store() const { return store_; }

  void RegisterTools(const std::vector<std::shared_ptr<tools::Tool>>& tools);
  void UnregisterTool(std::string_view name);

  // Blocking turn: finds or creates the session for SessionKey (model, bot context and
  // history as the message brings them), sets its enabled MCP services and runs the turn. The
  // turn's error is returned unchanged.
  Result<Response> ProcessMessage(const Context& ctx, const ChatMessage& msg);
  // The same with a streaming turn.
  Status ProcessMessageStream(const Context& ctx, const ChatMessage& msg, const StreamEmitter& emit);
  // Blocking turn for a messaging channel, keyed by channel and sender (and the bot when
  // given); the enabled MCP services are left as they are.
  Result<Response> ProcessChannelMessage(const Context& ctx, const ChannelMessage& msg,
                                         std::shared_ptr<const workspace::BotContext> bot);

  // The session for the key. An existing one takes a non-empty model and a present bot context
  // and ignores the history; a new one takes the model (else the configured primary), the bot
  // context and a copy of the history. Concurrent first calls for one key share one session.
  std::shared_ptr<Session> GetOrCreateSessionWithContext(
      std::string_view key, std::string_view model, std::shared_ptr<const workspace::BotContext> bot,
      const std::vector<models::Message>& history);
  // Look-up only; null for an unknown key.
  std::shared_ptr<Session> GetSession(std::string_view key) const;
  // Forgets the key; a turn still running on the session finishes on it.
  void ResetSession(std::string_view key);

  // The system prompt for a session with this bot context (null: the application's own chat).
  // The model reference is accepted for the callers' sake and does not change the text.
  std::string BuildSystemPrompt(const workspace::BotContext* bot, std::string_view model) const;

  // A title, description and daily note for a conversation, written by the model over the last
  // ten user messages and answers (summaries.cpp). None with fewer than two of them, and when
  // the model call fails; an answer that is not JSON gives a local title.
  std::optional<SessionSummary> SummarizeMessages(const Context& ctx, std::string_view model,
                                                  const std::vector<models::Message>& messages) const;

 private:
  TurnRequest turnRequest(const std::string& model, std::shared_ptr<const workspace::BotContext> bot,
                          std::optional<std::vector<std::string>> allowed_mcp);
  std::string buildToolsPrompt(std::string_view runtime, const std::vector<std::string>& enabled_mcp) const;
  std::string buildSkillsPrompt(const workspace::BotContext* bot) const;

  const std::string id_;
  const std::shared_ptr<const AgentConfig> cfg_;
  const std::shared_ptr<tools::Registry> tools_;
  const models::ModelManagerPtr models_;
  std::shared_ptr<store::DB> store_;
  const base::Clock* clock_ = &base::SystemClock();
  std::shared_ptr<const TimeZone> zone_ = LocalTimeZone();

  mutable std::mutex sessionsMu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;

  mutable std::mutex sharedMu_;  // guards the two swappable records below
  std::shared_ptr<const std::vector<Skill>> skills_;
  std::shared_ptr<TokenRecorder> tokenRecorder_;
};

// A new agent with the configuration's ID, no sessions, no store, no skills and no recorder.
std::shared_ptr<Agent> New(AgentConfig cfg, std::shared_ptr<tools::Registry> tools,
                           models::ModelManagerPtr models);

// The key of a channel conversation: channel ":" sender, with the bot identifier and ":" in
// front when there is a bot.
std::string ChannelSessionKey(const ChannelMessage& msg, const workspace::BotContext* bot);

}  // namespace kelvanto::agent
