#pragma once
// After a successful turn of a bot session: the agent summarises the conversation, the
// session gets the summary's title (unless its name is locked) and description, the bot's
// daily memory gets the summary's note, and the page is told to reload the session list.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "base/time.h"
#include "chat/chat.h"

namespace kelvanto::chatturn {

class PostTurnSummary {
 public:
  // `agent` gives the current agent (null before there is one); `clock` dates the daily note.
  PostTurnSummary(chat::Chat& chat, std::function<std::shared_ptr<agent::Agent>()> agent,
                  const base::Clock& clock);

  // Runs the whole summary; ends with "sessions:refresh" for the session whatever happened.
  // `ctx` is the application's, not the ended turn's; `session_key` the turn's agent session.
  void postTurnSummarize(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                         std::string_view session_key);
  // A summary of the stored user messages and answers; none with fewer than two of them.
  std::optional<agent::SessionSummary> summarizePersistedChatMessages(const agent::Agent& agent, const Context& ctx,
                                                                      std::string_view bot_id,
                                                                      std::string_view session_id);
  // Title (unless the name is locked) and description into the session.
  void applyPostTurnSessionSummary(std::string_view bot_id, std::string_view session_id,
                                   const agent::SessionSummary& summary);

 private:
  void summarize(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                 std::string_view session_key);
  // "### HH:MM\n<note>\n\n" appended to the day's memory file of the bot, whole, under the
  // file's lock (the memory tool appends to the same file). False when the summary ends here.
  bool appendDailyNote(std::string_view bot_id, const std::string& note);

  chat::Chat& chat_;
  std::function<std::shared_ptr<agent::Agent>()> agent_;
  const base::Clock& clock_;
};

}  // namespace kelvanto::chatturn
