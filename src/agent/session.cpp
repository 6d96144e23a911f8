/*
 * Holds one conversation and runs its turns one at a time. runTurnWith waits in acquireTurn until
 * no other turn runs, fixes the agent, model, bot and MCP services in a TurnScope, and hands over
 * to the code, streaming or blocking runner. While turn_ is set, the getters for these answer from
 * it, so changes made through update or SetAllowedMcpServers show from the next turn on. mu_
 * guards the messages and settings for short spans, while turnMu_ guards the busy flag, which
 * stays set for a whole turn.
 */
#include "agent/session.h"

#include <algorithm>
#include <chrono>

#include "agent/agent.h"
#include "agent/agent_security.h"
#include "agent/code_turn.h"
#include "agent/turn_state.h"
#include "base/json.h"
#include "base/text.h"
#include "models/attachments.h"

namespace kelvanto::agent {

bool isInternalControlMessage(const models::Message& message) {
  return message.Role == "user" && base::TrimSpace(message.Content).starts_with("[system:");
}

// Counts one token per three bytes, rounded down, but at least one for text that is not empty: 2
// bytes give 1, 100 bytes give 33. A three-byte UTF-8 character therefore counts as one.
int64_t estimateTokens(std::string_view text) {
  if (text.empty()) return 0;
  return std::max<int64_t>(1, static_cast<int64_t>(text.size() / 3));
}

int64_t estimateMessageTokens(const models::Message& message) {
  int64_t total = estimateTokens(message.Content) + 4;
  for (const models::MessagePart& part : message.Parts) {
    if (part.Type == "text") {
      total += estimateTokens(part.Text);
    } else if (part.Type == "image_url" || part.Type == "image_base64") {
      total += 1200;
    } else if (part.Type == "file_base64") {
      total += estimateTokens(models::FilePartPromptText(part));
    } else {
      total += estimateTokens(models::PartsToPlainText({part}));
    }
  }
  for (const models::ToolCall& call : message.ToolCalls) {
    total += estimateTokens(call.Name) + estimateTokens(base::DumpJson(call.Params)) + 10;
  }
  return total;
}

Session::Session(Key, Init init)
    : id_(std::move(init.id)),
      agentID_(std::move(init.agent_id)),
      createdAt_(init.clock->Now()),
      agent_(std::move(init.agent)),
      cfg_(std::move(init.cfg)),
      clock_(init.clock),
      zone_(std::move(init.zone)),
      model_(std::move(init.model)),
      botCtx_(std::move(init.bot)) {
  if (!init.history.empty()) {
    messages_ = std::move(init.history);
    // Set only with a history: a session that starts empty has no last activity, and the idle and
    // daily resets pass over it.
    lastActive_ = createdAt_;
  }
}

std::optional<base::SysTime> Session::LastActive() const {
  std::lock_guard lock(mu_);
  return lastActive_;
}

std::string Session::Model() const {
  std::lock_guard lock(mu_);
  return turn_ ? turn_->model : model_;
}

std::shared_ptr<const workspace::BotContext> Session::BotCtx() const {
  std::lock_guard lock(mu_);
  return turn_ ? turn_->bot : botCtx_;
}

std::vector<std::string> Session::AllowedMcp() const {
  std::lock_guard lock(mu_);
  return turn_ ? turn_->allowedMcp : allowedMcp_;
}

// The running turn holds its agent strongly. Between turns there is only the weak pointer, so the
// result is null once the agent is gone, and callers have to check.
std::shared_ptr<Agent> Session::agent() const {
  {
    std::lock_guard lock(mu_);
    if (turn_) return turn_->agent;
  }
  return agent_.lock();
}

std::vector<models::Message> Session::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t Session::MessageCount() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

int64_t Session::EstimatedTokens() const {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const models::Message& m : messages_) total += estimateMessageTokens(m);
  return total;
}

void Session::SetAllowedMcpServers(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  allowedMcp_ = names;
}

void Session::update(std::string_view model, std::shared_ptr<const workspace::BotContext> bot) {
  std::lock_guard lock(mu_);
  if (!model.empty()) model_ = std::string(model);
  if (bot) botCtx_ = std::move(bot);
}

void Session::AppendMessage(models::Message message) {
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
  lastActive_ = clock_->Now();
}

void Session::AppendControlMessage(models::Message message) {
  std::lock_guard lock(mu_);
  // Noted before the next line moves the message away. The content is the only handle
  // removeStepControlMessages has to find it again.
  stepControl_.push_back(message.Content);
  messages_.push_back(std::move(message));
  lastActive_ = clock_->Now();
}

// Found by content, newest first: compaction may have moved them (or summarised them away, then
// there is nothing left to remove), so positions noted at append time cannot be trusted.
void Session::removeStepControlMessages() {
  std::lock_guard lock(mu_);
  for (auto pending = stepControl_.rbegin(); pending != stepControl_.rend(); ++pending) {
    for (size_t i = messages_.size(); i-- > 0;) {
      const models::Message& m = messages_[i];
      if (isInternalControlMessage(m) && m.Content == *pending) {
        // One erase per note, then on to the next note: a text noted twice takes out its two
        // newest copies and leaves older ones.
        messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  stepControl_.clear();
}

void Session::forgetStepControlMessages() {
  std::lock_guard lock(mu_);
  stepControl_.clear();
}

// Gives each unanswered call of the newest tool-call group an error result, so that none of them
// stays open. With calls c1 and c2 and a result for c1 only, one result for c2 goes in right
// behind that of c1.
void Session::repairOpenToolCalls(const Error& cause) {
  std::lock_guard lock(mu_);
  size_t group = messages_.size();
  for (size_t i = messages_.size(); i-- > 0;) {
    if (messages_[i].Role == "assistant" && !messages_[i].ToolCalls.empty()) {
      group = i;
      break;
    }
  }
  if (group == messages_.size()) return;
  size_t end = group + 1;
  // Views into messages_, valid because the vector is not changed until the insert below, after
  // their last use.
  std::vector<std::string_view> answered;
  while (end < messages_.size() && messages_[end].Role == "tool") answered.push_back(messages_[end++].ToolCallID);
  std::vector<models::Message> closing;
  for (const models::ToolCall& call : messages_[group].ToolCalls) {
    if (std::find(answered.begin(), answered.end(), call.ID) != answered.end()) continue;
    models::Message result;
    result.Role = "tool";
    result.Content = "Error: " + cause.text();
    result.ToolCallID = call.ID;
    closing.push_back(std::move(result));
  }
  if (closing.empty()) return;
  // Inserted at the end of the group rather than of the history, since later messages may already
  // follow and results have to stand next to their calls.
  messages_.insert(messages_.begin() + static_cast<std::ptrdiff_t>(end), std::make_move_iterator(closing.begin()),
                   std::make_move_iterator(closing.end()));
  lastActive_ = clock_->Now();
}

// Takes the four values under one lock, so they belong together; calling the getters one after
// another could mix values from before and after a change.
Session::Snapshot Session::snapshot() const {
  std::lock_guard lock(mu_);
  if (turn_) return Snapshot{messages_, turn_->model, turn_->bot, turn_->allowedMcp};
  return Snapshot{messages_, model_, botCtx_, allowedMcp_};
}

std::string Session::runtime() const { return isCodeBot() ? "code" : "assistant"; }

// The fresh messages replace the first ones, as many as seen says, and later arrivals are kept
// behind them: with 40 seen and 43 stored now, the last 3 move over.
void Session::swapInCompacted(std::vector<models::Message> fresh, size_t seen) {
  std::lock_guard lock(mu_);
  if (messages_.size() < seen) return;  // reset meanwhile: its history stands
  fresh.insert(fresh.end(), std::make_move_iterator(messages_.begin() + static_cast<std::ptrdiff_t>(seen)),
               std::make_move_iterator(messages_.end()));
  messages_ = std::move(fresh);
}

std::string Session::lastAssistantContent() const {
  std::lock_guard lock(mu_);
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    if (it->Role == "assistant" && !base::TrimSpace(it->Content).empty()) return it->Content;
  }
  return "";
}

SessionSettings Session::settings() const {
  return EffectiveSessionSettings(cfg_ ? cfg_->Session : DefaultSessionSettings());
}

void Session::Reset() {
  std::lock_guard lock(mu_);
  messages_.clear();
  stepControl_.clear();
  lastActive_ = clock_->Now();
}

// The check and the reset happen under one hold of the lock, so a message appended by
// another thread cannot slip in between and be wiped by a decision made without it.
bool Session::checkIdleReset() {
  const SessionSettings s = settings();
  if (s.ResetMode != "idle") return false;
  std::lock_guard lock(mu_);
  if (!lastActive_ || messages_.empty()) return false;
  const base::SysTime now = clock_->Now();
  // Compared in seconds: a huge configured value must not overflow into a negative limit.
  const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(now - *lastActive_).count();
  const auto elapsed = now - *lastActive_;
  // Large limits leave here, compared as plain minutes, so the conversion on the next line only
  // sees values up to the idle minutes plus one. With a limit of 30, exactly 1800 idle seconds
  // pass this line (30 is not above 31) but stop at the next; anything longer resets.
  if (s.IdleMinutes > idle_secs / 60 + 1) return false;
  if (elapsed <= std::chrono::minutes(s.IdleMinutes)) return false;
  messages_.clear();
  stepControl_.clear();
  lastActive_ = now;
  return true;
}

bool Session::checkDailyReset() {
  const SessionSettings s = settings();
  if (s.ResetMode != "daily") return false;
  std::lock_guard lock(mu_);
  if (!lastActive_ || messages_.empty()) return false;
  const base::SysTime now = clock_->Now();
  const LocalDay today = LocalDayIn(*zone_, now);
  const base::SysTime boundary = zone_->At(today.year, today.month, today.day, static_cast<int>(s.ResetAtHour));
  // With a reset hour of 4 and the last activity yesterday at 23:00, a check at 03:59 does nothing
  // and one at 04:01 resets. lastActive_ then lies past the boundary, so no second reset follows
  // that day.
  if (!(*lastActive_ < boundary && now > boundary)) return false;
  messages_.clear();
  stepControl_.clear();
  lastActive_ = now;
  return true;
}

void Session::enforceMaxMessages() {
  const int64_t max = settings().MaxMessages;
  if (max <= 0) return;
  std::lock_guard lock(mu_);
  if (messages_.size() <= static_cast<size_t>(max)) return;
  messages_.erase(messages_.begin(), messages_.end() - max);
  // The cut can land inside a tool-call group, and leftover results have lost their call, so they
  // go too. With a limit of 4 and a tail of tool, tool, user, assistant, only 2 messages remain.
  auto first_kept = std::find_if(messages_.begin(), messages_.end(),
                                 [](const models::Message& m) { return m.Role != "tool"; });
  messages_.erase(messages_.begin(), first_kept);
}

bool Session::isCodeBot() const {
  auto bot = BotCtx();
  return bot && bot->AgentType == "code";
}

Context Session::turnContext(const Context& ctx) const {
  auto bot = BotCtx();
  return WithTurnSecurityLevel(ctx, bot.get());
}

Result<Response> Session::Run(const Context& ctx, std::string_view text) {
  return RunWithParts(ctx, text, {});
}

Result<Response> Session::RunWithParts(const Context& ctx, std::string_view text,
                                       const std::vector<models::MessagePart>& parts) {
  return runTurnWith(ctx, text, parts, TurnRequest{}, nullptr);
}

Status Session::RunStream(const Context& ctx, std::string_view text, const StreamEmitter& emit) {
  return RunStreamWithParts(ctx, text, {}, emit);
}

Status Session::RunStreamWithParts(const Context& ctx, std::string_view text,
                                   const std::vector<models::MessagePart>& parts, const StreamEmitter& emit) {
  Result<Response> done = runTurnWith(ctx, text, parts, TurnRequest{}, &emit);
  if (!done) return std::unexpected(std::move(done).error());
  return Ok();
}

// Waits while another turn runs on this session; the wait ends early with the context.
Status Session::acquireTurn(const Context& ctx) {
  std::unique_lock lock(turnMu_);
  const std::stop_token token = ctx.StopToken();
  const auto deadline = ctx.Deadline();
  const auto free = [this] { return !turnBusy_; };
  while (turnBusy_) {
    // Checked again after each wake-up, since the waits also return when the context is stopped or
    // its deadline passes.
    if (Status live = ctx.Err(); !live) return live;
    if (deadline) {
      turnFree_.wait_until(lock, token, *deadline, free);
    } else {
      turnFree_.wait(lock, token, free);
    }
  }
  turnBusy_ = true;
  return Ok();
}

void Session::releaseTurn() {
  {
    std::lock_guard lock(turnMu_);
    turnBusy_ = false;
  }
  // Wakes all waiters, because a single one woken might be leaving with an ended context and the
  // free turn would go unnoticed by the rest.
  turnFree_.notify_all();
}

Result<Response> Session::runTurnWith(const Context& ctx, std::string_view text,
                                      const std::vector<models::MessagePart>& parts, const TurnRequest& request,
                                      const StreamEmitter* emit) {
  // Stands before the Finally below: a failed wait returns here without releasing a turn that
  // another thread holds.
  KV_TRY(acquireTurn(ctx));
  auto scope = std::make_shared<TurnScope>();
  {
    std::lock_guard lock(mu_);
    scope->agent = request.agent ? request.agent : agent_.lock();
    scope->model = request.model && !request.model->empty() ? *request.model : model_;
    scope->bot = request.bot ? request.bot : botCtx_;
    // A list given in the request counts even when it is empty, unlike an empty model name, which
    // falls back to the session's.
    scope->allowedMcp = request.allowedMcp ? *request.allowedMcp : allowedMcp_;
    turn_ = scope;
  }
  // Covers the early returns below as well. turn_ is cleared before the turn is released; the
  // other way round, the next turn could set its scope and have it wiped.
  Finally end([this] {
    {
      std::lock_guard lock(mu_);
      turn_.reset();
    }
    releaseTurn();
  });
  if (!scope->agent || !scope->agent->Models()) return Err("session has no agent to run the turn");

  // An empty callback would throw at the first event; its events go nowhere instead.
  static const StreamEmitter kDiscard = [](const models::TurnEvent&) {};
  if (emit != nullptr && !*emit) emit = &kDiscard;

  const Context turn_ctx = WithTurnSecurityLevel(ctx, scope->bot.get());
  if (scope->bot && scope->bot->AgentType == "code") return runCodeTurn(*this, turn_ctx, *scope, text, parts, emit);
  if (emit != nullptr) {
    KV_TRY(runStreamingTurn(*this, turn_ctx, *scope, text, parts, *emit));
    return Response{};
  }
  return runBlockingTurn(*this, turn_ctx, *scope, text, parts);
}

}  // namespace kelvanto::agent
