#pragma once
// One conversation the agent carries on: its message list in the unified message model, its
// model, the bot context of its latest message and the MCP services enabled for the current
// turn. Every field that changes after creation is guarded by the session's lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_time.h"
#include "agent/agent_types.h"
#include "agent/session_settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "models/message.h"
#include "workspace/bot_context.h"

namespace kelvanto::agent {

class Agent;
struct AgentConfig;

// A one-shot control message: role exactly "user" and content that, trimmed, begins with
// "[system:". Reminders are sent this way and removed again after the model call.
bool isInternalControlMessage(const models::Message& message);

// Token estimates: byte arithmetic, never a tokenizer. A text of n UTF-8 bytes counts n / 3,
// at least 1 when it is not empty.
int64_t estimateTokens(std::string_view text);
// One message: its content plus 4; per part its text ("text"), 1200 ("image_url",
// "image_base64"), its attachment prompt text ("file_base64") or its plain text (any other
// type); per tool call its name and JSON-encoded arguments plus 10.
int64_t estimateMessageTokens(const models::Message& message);

class Session {
 public:
  // Only the agent makes sessions.
  class Key {
    friend class Agent;
    Key() = default;
  };
  struct Init {
    std::string id;
    std::string agent_id;
    std::string model;
    std::shared_ptr<const workspace::BotContext> bot;
    std::vector<models::Message> history;  // non-empty: seeds the messages, LastActive = now
    std::weak_ptr<Agent> agent;
    std::shared_ptr<const AgentConfig> cfg;
    const base::Clock* clock = nullptr;
    std::shared_ptr<const TimeZone> zone;
  };
  Session(Key, Init init);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& AgentID() const { return agentID_; }
  base::SysTime CreatedAt() const { return createdAt_; }
  // Unset until the first append, unless history seeded the session.
  std::optional<base::SysTime> LastActive() const;
  std::string Model() const;
  // The bot context of the latest message; null for the application's own chat.
  std::shared_ptr<const workspace::BotContext> BotCtx() const;
  std::vector<std::string> AllowedMcp() const;
  // A copy of the message list.
  std::vector<models::Message> Messages() const;
  size_t MessageCount() const;
  // The sum of estimateMessageTokens over the messages.
  int64_t EstimatedTokens() const;
  // The owning agent; null once it has been dropped.
  std::shared_ptr<Agent> agent() const { return agent_.lock(); }

  // Stores a copy of the names; an empty list clears them.
  void SetAllowedMcpServers(const std::vector<std::string>& names);

  // Appends under the lock and marks the session active now.
  void AppendMessage(models::Message message);
  // Removes the last message when it is a control message; one message at most.
  void removeLastIfSystem();
  // The newest assistant message whose trimmed content is not empty, returned untrimmed; "".
  std::string lastAssistantContent() const;
  // The effective settings (EffectiveSessionSettings of the agent's configured settings).
  SessionSettings settings() const;
  // Turn-start resets: empty the history when the session went idle for more than the idle
  // minutes ("idle" mode), or when today's reset hour passed since it was last active
  // ("daily" mode). Never for a session without messages or that was never active.
  bool checkIdleReset();
  bool checkDailyReset();
  // Empties the history and marks the session active now.
  void Reset();
  // Keeps only the newest MaxMessages messages (when positive), then drops "tool" messages
  // from the front so that the history never starts with an orphan tool result.
  void enforceMaxMessages();

  // One turn on this session: blocking, or streaming its events through `emit`.
  Result<Response> Run(const Context& ctx, std::string_view text);
  Result<Response> RunWithParts(const Context& ctx, std::string_view text,
                                const std::vector<models::MessagePart>& parts);
  Status RunStream(const Context& ctx, std::string_view text, const StreamEmitter& emit);
  Status RunStreamWithParts(const Context& ctx, std::string_view text,
                            const std::vector<models::MessagePart>& parts, const StreamEmitter& emit);

  // The request context a turn runs under: the caller's context carrying this session's own
  // bot security level (see agent_security.h).
  Context turnContext(const Context& ctx) const;

 private:
  friend class Agent;
  // Entry-point update of an existing session: a non-empty model and a present bot context
  // replace the current ones.
  void update(std::string_view model, std::shared_ptr<const workspace::BotContext> bot);
  bool isCodeBot() const;

  // The turn bodies.
  Result<Response> runTurn(const Context& ctx, std::string_view text,
                           const std::vector<models::MessagePart>& parts);
  Status runStreamTurn(const Context& ctx, std::string_view text,
                       const std::vector<models::MessagePart>& parts, const StreamEmitter& emit);
  Result<Response> runCodeTurn(const Context& ctx, std::string_view text,
                               const std::vector<models::MessagePart>& parts, const StreamEmitter* emit);

  const std::string id_;
  const std::string agentID_;
  const base::SysTime createdAt_;
  const std::weak_ptr<Agent> agent_;
  const std::shared_ptr<const AgentConfig> cfg_;
  const base::Clock* const clock_;
  const std::shared_ptr<const TimeZone> zone_;

  mutable std::mutex mu_;
  std::vector<models::Message> messages_;
  std::optional<base::SysTime> lastActive_;
  std::string model_;
  std::shared_ptr<const workspace::BotContext> botCtx_;
  std::vector<std::string> allowedMcp_;
};

}  // namespace kelvanto::agent
