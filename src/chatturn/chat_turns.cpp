#include "chatturn/chat_turns.h"

#include "base/ignore.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chatturn/turn_job.h"
#include "chatturn/turn_prepare.h"

namespace kelvanto::chatturn {

using base::Json;

stream::StreamStateLayout ChatStreamStateLayout(chat::Chat& chat) {
  stream::StreamStateLayout layout;
  layout.current_user = [&chat] { return chat.core().RawUser(); };
  layout.session_dir = [](std::string_view user, std::string_view bot_id, std::string_view session_id) {
    return chat::BotSessionDirForUser(user, bot_id, session_id);
  };
  layout.list_bot_dirs = [](std::string_view user) { return chat::ListBotDirsForUser(user); };
  return layout;
}

void SaveInterruptedMark(chat::Chat& chat, std::string_view bot_id, std::string_view session_id, int64_t now_ms,
                         std::string_view why) {
  chat::ChatMessageRecord note;
  note.id = "a-" + std::to_string(now_ms);
  note.role = "assistant";
  note.content = std::string(kInterruptedMarker);
  note.timestamp = now_ms;
  base::IgnoreError(chat.messages().SaveChatMessage(bot_id, session_id, std::move(note)), why);
}

namespace {

// The interrupted mark after the user's question of a cut-off session; nothing when the last
// message is not the user's (an answer or the mark is there already), so it is written once.
void NoteInterrupted(chat::Chat& chat, const base::Clock& clock, const stream::StreamCutOff& c) {
  auto history = chat.messages().LoadChatMessages(c.bot_id, c.session_id);
  if (!history || history->empty() || history->back().role != "user") return;
  SaveInterruptedMark(chat, c.bot_id, c.session_id, base::UnixMilli(clock.Now()),
                      "interrupted turn not noted; its question stays without an answer");
}

}  // namespace

void ReconcileStreamStates(chat::Chat& chat, std::string_view user) {
  stream::SessionStreamStates(ChatStreamStateLayout(chat))
      .reconcilePersistedStreamStates(user, [&chat](const stream::StreamCutOff& c) {
        NoteInterrupted(chat, base::SystemClock(), c);
      });
}

std::vector<stream::StreamCutOff> ChatTurns::ReconcileStreamStates(std::string_view user) {
  return streamStates_.reconcilePersistedStreamStates(
      user, [this](const stream::StreamCutOff& c) { NoteInterrupted(chat_, clock_, c); });
}

std::string AgentSessionKey(std::string_view bot_id, std::string_view session_id) {
  if (bot_id.empty()) return "app-default";
  std::string key = "bot-" + std::string(bot_id);
  if (!session_id.empty()) key += "-" + std::string(session_id);
  return key;
}

ChatTurns::ChatTurns(chat::Chat& chat, rpc::EventSink& events, std::function<std::shared_ptr<agent::Agent>()> agent,
                     ChatTurnsOptions options)
    : chat_(chat),
      events_(events),
      agent_(std::move(agent)),
      clock_(options.clock ? *options.clock : base::SystemClock()),
      options_(std::move(options)),
      root_(Context::Background().WithCancel()),
      streamStates_(ChatStreamStateLayout(chat), clock_),
      summary_(chat, agent_, clock_) {}

ChatTurns::~ChatTurns() {
  chat_.turns().StopAll();
  root_.second();
  threads_.JoinAll();
}

std::unique_ptr<stream::Scheduler> ChatTurns::makeTimers() const {
  if (options_.make_timers) return options_.make_timers();
  return std::make_unique<stream::ThreadScheduler>();
}

Status ChatTurns::SendChatStream(std::string_view message, std::string_view model, std::string_view bot_id,
                                 std::string_view session_id, const std::vector<std::string>& mcp_servers) {
  return sendChatStreamInternal(message, model, bot_id, session_id, mcp_servers, {}, "");
}

Status ChatTurns::SendChatStreamWithClientMessageID(std::string_view message, std::string_view model,
                                                    std::string_view bot_id, std::string_view session_id,
                                                    const std::vector<std::string>& mcp_servers,
                                                    std::string_view client_message_id) {
  return sendChatStreamInternal(message, model, bot_id, session_id, mcp_servers, {}, client_message_id);
}

Status ChatTurns::SendChatStreamWithParts(std::string_view message, std::string_view model, std::string_view bot_id,
                                          std::string_view session_id, const std::vector<std::string>& mcp_servers,
                                          const std::vector<models::MessagePart>& parts) {
  return sendChatStreamInternal(message, model, bot_id, session_id, mcp_servers, parts, "");
}

Status ChatTurns::SendChatStreamWithPartsAndClientMessageID(std::string_view message, std::string_view model,
                                                            std::string_view bot_id, std::string_view session_id,
                                                            const std::vector<std::string>& mcp_servers,
                                                            const std::vector<models::MessagePart>& parts,
                                                            std::string_view client_message_id) {
  return sendChatStreamInternal(message, model, bot_id, session_id, mcp_servers, parts, client_message_id);
}

Status ChatTurns::sendChatStreamInternal(std::string_view message, std::string_view model, std::string_view bot_id,
                                         std::string_view session_id, const std::vector<std::string>& mcp_servers,
                                         const std::vector<models::MessagePart>& parts,
                                         std::string_view client_message_id) {
  // The identifiers name the folders the turn reads and writes: one plain element each.
  const std::string bot_dir_id = KV_TRY(chat::CheckSessionIDs(bot_id, session_id));
  std::shared_ptr<agent::Agent> agent = agent_ ? agent_() : nullptr;
  if (!agent) {
    events_.Emit("chat:error", Json{{"error", "agent not initialized"}});
    return Ok();
  }

  // Only the services the session selected that are enabled and running; their status rows
  // become the prompt's MCP summary.
  TurnMcpSelection mcp;
  if (options_.mcp_for_turn) mcp = options_.mcp_for_turn(bot_id, mcp_servers);
  log::Info()
      .Any("mcpServers_raw", Json(mcp_servers))
      .Int("mcpServers_len", static_cast<int64_t>(mcp_servers.size()))
      .Bool("allowedMcp_nil", !mcp.selected)
      .Any("allowedMcp", mcp.selected ? Json(mcp.allowed) : Json(nullptr))
      .Int("mcpEffectiveSummary", static_cast<int64_t>(mcp.rows))
      .Int("partsCount", static_cast<int64_t>(parts.size()))
      .Msg("SendChatStream MCP filtering");
  std::vector<std::string> allowed = mcp.allowed;

  Turn turn;
  turn.key = chat::TurnRegistry::Key(bot_id, session_id);
  turn.bot_id = std::string(bot_id);
  turn.session_id = std::string(session_id);
  std::shared_ptr<workspace::BotContext> bot;
  if (bot_id.empty()) {
    log::Warn().Msg("SendChatStream called without botID");
  } else {
    bot = loadTurnBotContext(chat_, bot_dir_id, allowed, mcp.summary, clock_);
  }
  turn.session_key = AgentSessionKey(bot_id, session_id);
  turn.message = std::string(message);
  turn.parts = parts;
  turn.client_message_id = std::string(client_message_id);

  // Sends to one session are prepared one at a time, from the replacement of the running
  // turn to the registration of the new one: each history holds the messages of the calls
  // before it, and the messages are stored in call order.
  std::shared_ptr<std::mutex> preparing = preparationLock(turn.key);
  std::lock_guard prepared(*preparing);
  turn.model = chat_.sessions().ResolveSessionModelForTurn(bot_id, session_id, model);
  if (bot && turn.Saves()) {
    // The classification asks the model on the turns' long-lived context: a stop of the
    // chat does not cut it short, shutdown does.
    const TurnClassifyInput classify{message, turn.model, agent->Models().get(), options_.classify_timeout};
    prepareSessionOutput(chat_, root_.first, *bot, bot_id, session_id, &classify);
  }

  // A session runs one turn: the one still running is stopped and ends beside this one,
  // without "chat:stopped" and with its processes left alone.
  chat_.core().registry().Replace(turn.key);
  turn.started_at = base::UnixMilli(clock_.Now());
  if (turn.Saves()) {
    TurnHistory history = KV_TRY(loadTurnHistory(chat_, bot_id, session_id));
    turn.history = std::move(history.messages);
    turn.history_damaged = std::move(history.damaged);
    // Stored and synced before the call returns: an acknowledged message survives a crash,
    // and a message that cannot be stored is the call's error, not a silent loss.
    KV_TRY(saveUserMessage(turn));
  }
  const std::string turn_id = turn.key + ":" + std::to_string(base::UnixNano(clock_.Now()));
  Context ctx = buildTurnContext(root_.first, bot.get(), bot_id, session_id, turn.key, options_.contributors.get(),
                                 options_.code_task, turn_id);
  auto [turn_ctx, cancel] = ctx.WithCancel();
  turn.ctx = std::move(turn_ctx);
  turn.control = std::make_shared<chat::ChatStreamControl>(std::move(cancel));
  turn.bot = std::move(bot);
  turn.allowed_mcp = std::move(allowed);
  turn.agent = std::move(agent);
  chat_.core().registry().Register(turn.key, turn.control);

  const std::string key = turn.key;
  auto control = turn.control;
  if (!threads_.Spawn([this, turn = std::move(turn)] { runTurn(turn); })) {
    chat_.core().registry().Unregister(key, control);
    return Err("chat turns are stopped");
  }
  return Ok();
}

std::shared_ptr<std::mutex> ChatTurns::preparationLock(const std::string& key) {
  std::lock_guard lock(preparingMu_);
  std::erase_if(preparing_, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<std::mutex> mu = preparing_[key].lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    preparing_[key] = mu;
  }
  return mu;
}

Result<Json> ChatTurns::SendChat(const Context& ctx, std::string_view text) {
  std::shared_ptr<agent::Agent> agent = agent_ ? agent_() : nullptr;
  if (!agent) return Err("agent not initialized");
  agent::ChatMessage msg;
  msg.Body = std::string(text);
  msg.SessionKey = "app-default";
  auto resp = agent->ProcessMessage(ctx, msg);
  if (!resp) return Wrap(resp.error(), "agent error");
  // Unlike a stored or streamed step, the blocking reply names every field of a step.
  Json steps = Json::array();
  for (const models::MessageStep& s : resp->Steps) {
    steps.push_back(Json{{"type", s.type}, {"content", s.content}, {"phase", s.phase}, {"meta", *s.meta},
                         {"toolName", s.toolName}, {"toolParams", s.toolParams}, {"toolCallId", s.toolCallId},
                         {"intent", s.intent}});
  }
  return Json{{"content", resp->Content},
              {"model", resp->Model},
              {"modelCalls", Json(resp->ModelCalls)},
              {"tokensUsed", resp->TokensUsed},
              {"steps", std::move(steps)}};
}

Json ChatTurns::GetChatStreamSnapshot(std::string_view bot_id, std::string_view session_id) const {
  return liveStates_.GetChatStreamSnapshot(bot_id, session_id);
}

bool ChatTurns::StopAllAndWait(std::chrono::milliseconds wait) {
  quitting_.store(true);
  threads_.Close();  // no new turn or summary from here on
  chat_.turns().StopAll();
  // Replaced turns and summaries are not registered; they end with the parent context.
  root_.second();
  if (threads_.WaitIdle(wait)) return true;
  log::Warn().Dur("timeout", static_cast<double>(wait.count())).Msg("chat streams still running after stop");
  return false;
}

}  // namespace kelvanto::chatturn
