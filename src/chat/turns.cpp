/*
 * Stops chat turns on request and waits for them to go. The identifiers form a registry key; the
 * control found under it is stopped along with the processes that key owns, and the page may be
 * told with "chat:stopped". A stop is only a request: the turn stays registered until it ends, so
 * code that deletes its data has to wait afterwards.
 */
#include "chat/turns.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/ids.h"

namespace kelvanto::chat {

using base::Json;

namespace {

Status CheckIDs(std::string_view bot_id, std::string_view session_id) {
  KV_TRY(ValidateOptionalIdentifier("bot id", base::TrimSpace(bot_id)));
  return ValidateOptionalIdentifier("session id", session_id);
}

}  // namespace

Status Turns::StopChat(std::string_view bot_id, std::string_view session_id) {
  KV_TRY(CheckIDs(bot_id, session_id));
  stop(bot_id, session_id);
  return Ok();
}

void Turns::stop(std::string_view bot_id, std::string_view session_id) {
  const std::string key = TurnRegistry::Key(bot_id, session_id);
  Json payload = {{"_botId", bot_id}, {"_sessionId", session_id}, {"botId", bot_id},
                  {"sessionId", session_id}, {"content", ""}};
  if (auto control = core_.registry().Find(key)) {
    // False when the turn had been stopped before: its processes are stopped again, but the page
    // gets no second event.
    bool made = control->stop();
    core_.StopProcesses(key);
    if (made) {
      payload["immediate"] = true;
      core_.Emit("chat:stopped", payload);
    }
    log::Info().Str("key", key).Msg("chat stream stop requested by user");
    return;
  }
  core_.StopProcesses(key);
  log::Warn().Str("key", key).Msg("chat stream stop requested but no active stream was registered");
  core_.Emit("chat:stopped", payload);
}

Result<bool> Turns::IsStreaming(std::string_view bot_id, std::string_view session_id) {
  KV_TRY(CheckIDs(bot_id, session_id));
  return core_.registry().IsRegistered(TurnRegistry::Key(bot_id, session_id));
}

void Turns::WaitForStreamEnd(std::string_view bot_id, std::string_view session_id,
                             std::chrono::milliseconds timeout) {
  const std::string key = TurnRegistry::Key(bot_id, session_id);
  if (core_.registry().WaitForEnd(key, timeout)) return;
  log::Warn()
      .Str("key", key)
      .Dur("timeout", static_cast<double>(timeout.count()))
      .Msg("timed out waiting for chat stream to stop");
}

void Turns::StopBotTurns(const std::vector<std::string>& bot_ids) {
  auto wanted = [&](std::string_view bot) {
    return std::any_of(bot_ids.begin(), bot_ids.end(),
                       [&](const std::string& id) { return base::TrimSpace(id) == bot; });
  };
  std::vector<std::pair<std::string, std::string>> turns;
  for (const std::string& key : core_.registry().Keys()) {
    size_t colon = key.find(':');
    if (colon == std::string::npos || !wanted(base::TrimSpace(std::string_view(key).substr(0, colon)))) continue;
    // Split at the first colon and left untrimmed, so stop() rebuilds the registered key: "b1:s1"
    // gives "b1" and "s1".
    turns.emplace_back(key.substr(0, colon), key.substr(colon + 1));
  }
  for (const auto& [b, s] : turns) stop(b, s);
  // The waits run one after another, each up to 2000 ms, so three stuck turns can take 6 s.
  // Stopping all of them first lets them wind down side by side.
  for (const auto& [b, s] : turns) WaitForStreamEnd(b, s, kStreamStopWait);
}

}  // namespace kelvanto::chat
