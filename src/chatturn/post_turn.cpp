/*
 * Summarises a finished turn and spreads the result. The stored messages are the first source and
 * the live agent session the second; without a summary from either, nothing is written. A summary
 * goes first into the session's title and description, then its note into the bot's daily memory
 * file. Failures are logged and not returned, so the refresh event at the end is sent on each of
 * these paths.
 */
#include "chatturn/post_turn.h"

#include "base/file_lock.h"
#include "base/files.h"
#include "base/ignore.h"
#include "base/log.h"
#include "base/text.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "workspace/bot_context.h"

namespace kelvanto::chatturn {

PostTurnSummary::PostTurnSummary(chat::Chat& chat, std::function<std::shared_ptr<agent::Agent>()> agent,
                                 const base::Clock& clock)
    : chat_(chat), agent_(std::move(agent)), clock_(clock) {}

void PostTurnSummary::postTurnSummarize(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                                        std::string_view session_key) {
  // summarize has several early returns; keeping the refresh out here lets it follow all of them.
  summarize(ctx, bot_id, session_id, session_key);
  chat_.sessions().EmitSessionsRefresh(bot_id, session_id);
}

void PostTurnSummary::summarize(const Context& ctx, std::string_view bot_id, std::string_view session_id,
                                std::string_view session_key) {
  // The local shared_ptr keeps this agent alive through the summary calls, even if the application
  // switches to another one meanwhile.
  std::shared_ptr<agent::Agent> agent = agent_ ? agent_() : nullptr;
  if (!agent) {
    log::Debug().Msg("post-turn: skip summary, agent nil");
    return;
  }
  // An empty result covers unreadable history, too few messages and a summary the agent did not
  // produce; each leads to the live session.
  std::optional<agent::SessionSummary> summary = summarizePersistedChatMessages(*agent, ctx, bot_id, session_id);
  if (!summary) {
    if (auto live = agent->GetSession(session_key)) {
      log::Debug().Str("sessionKey", session_key).Msg("post-turn: persisted summary unavailable, falling back to live session");
      summary = live->SummarizeConversation(ctx);
    } else {
      log::Debug().Str("sessionKey", session_key).Msg("post-turn: live agent session missing");
    }
  }
  if (!summary) {
    log::Debug().Str("botID", bot_id).Str("sessionID", session_id).Msg("post-turn: no summary produced");
    return;
  }
  // A failure to update the session does not stop the daily note, as this call reports nothing
  // back.
  applyPostTurnSessionSummary(bot_id, session_id, *summary);
  // An empty note skips the file altogether and still counts as completed.
  if (!summary->DailyNote.empty() && !appendDailyNote(bot_id, summary->DailyNote)) return;
  log::Debug().Str("botID", bot_id).Str("sessionID", session_id).Msg("post-turn: completed");
}

std::optional<agent::SessionSummary> PostTurnSummary::summarizePersistedChatMessages(const agent::Agent& agent,
                                                                                     const Context& ctx,
                                                                                     std::string_view bot_id,
                                                                                     std::string_view session_id) {
  // A damaged history is summarised from what reads, as the turn carried it.
  auto read = chat_.messages().LoadReadableChatMessages(bot_id, session_id);
  if (!read || read->messages.empty()) {
    // The error is added only when loading failed; an empty history has none to read.
    log::Event e = log::Debug();
    if (!read) e.Err(read.error());
    e.Str("botID", bot_id).Str("sessionID", session_id).Msg("post-turn: persisted messages unavailable");
    return std::nullopt;
  }
  if (!read->damaged.empty()) {
    log::Warn().Str("sessionID", session_id).Str("damaged", read->damaged)
        .Msg("post-turn: summarising the messages that read");
  }
  std::vector<models::Message> messages;
  for (const chat::ChatMessageRecord& r : read->messages) {
    // Other roles and blank texts are left out before counting, so one question with a blank
    // answer counts as one message and gives no summary.
    if ((r.role != "user" && r.role != "assistant") || base::IsBlank(r.content)) continue;
    models::Message m;
    m.Role = r.role;
    m.Content = r.content;
    messages.push_back(std::move(m));
  }
  if (messages.size() <= 1) {
    log::Debug().Int("messageCount", static_cast<int64_t>(messages.size()))
        .Msg("post-turn: not enough persisted messages to summarize");
    return std::nullopt;
  }
  return agent.SummarizeMessages(ctx, "", messages);
}

void PostTurnSummary::applyPostTurnSessionSummary(std::string_view bot_id, std::string_view session_id,
                                                  const agent::SessionSummary& summary) {
  const std::string title(base::TrimSpace(summary.Title));
  const std::string desc(base::TrimSpace(summary.Desc));
  // Blank title and description would change nothing, so the lock is not even looked up.
  if (title.empty() && desc.empty()) return;
  auto locked = chat_.sessions().IsSessionNameLocked(bot_id, session_id);
  // When the lock state is unknown, nothing is updated, so a locked name cannot be overwritten.
  if (!locked) {
    log::Warn().Err(locked.error()).Str("botID", bot_id).Str("sessionID", session_id)
        .Msg("post-turn: failed to check name lock");
    return;
  }
  if (*locked && desc.empty()) {
    log::Debug().Str("sessionID", session_id).Msg("post-turn: skip title update, name locked");
    return;
  }
  chat::UpdateSessionParams p;
  p.bot_id = std::string(bot_id);
  p.session_id = std::string(session_id);
  p.title = title;
  p.desc = desc;
  // The flags keep the stored value of a field that must not change. With a locked name, title "A"
  // and description "B", the title stays and only "B" is written; with an empty description and no
  // lock, only the title changes.
  p.PreserveTitle = *locked || title.empty();
  p.PreserveDesc = desc.empty();
  if (auto updated = chat_.sessions().UpdateChatSession(p); !updated) {
    log::Warn().Err(updated.error()).Str("botID", bot_id).Str("sessionID", session_id)
        .Msg("post-turn: failed to update session metadata");
    return;
  }
  log::Debug().Str("title", title).Str("desc", desc).Bool("titleLocked", *locked)
      .Msg("post-turn: session metadata updated");
}

// Returns false without a user or when the file cannot be opened, which makes summarize stop
// before its "completed" line.
bool PostTurnSummary::appendDailyNote(std::string_view bot_id, const std::string& note) {
  auto user = chat_.core().RawUser();
  if (!user || base::IsBlank(*user)) return false;
  if (chat::ResolveManagedCodeProjectByBotID(*user, bot_id)) {
    log::Debug().Str("botID", bot_id).Msg("post-turn: skip daily memory for managed code project");
    // Skipping the note is a normal end here, so the caller goes on.
    return true;
  }
  const std::string bot_dir = chat::BotDirForUser(*user, bot_id).string();
  // Date and time come from one reading of the clock, so a note made at 23:59 cannot land in the
  // next day's file.
  const base::SysTime now = clock_.Now();
  const std::string date = base::LocalDate(now);
  // A failure here needs no handling of its own: without the folder, the open below fails and is
  // logged.
  base::IgnoreExpectedError(base::MkdirAll(std::filesystem::path(bot_dir) / "memory", base::kExecFileMode),
                            "post-turn: memory folder not made; opening the daily memory reports it");
  auto file = base::LockedAppendFile::Open(workspace::DailyMemoryFile(bot_dir, date), base::kPublicFileMode);
  if (!file) {
    log::Warn().Err(file.error()).Msg("post-turn: failed to open daily memory");
    return false;
  }
  // The first five characters of the clock text are the hours and minutes. The blank line at the
  // end separates this entry from the next one appended.
  const std::string entry = "### " + base::LocalClock(now).substr(0, 5) + "\n" + note + "\n\n";
  if (auto written = file->Write(entry); !written) {
    log::Warn().Err(written.error()).Msg("post-turn: failed to write daily memory");
    return true;
  }
  base::IgnoreError(file->Close(), "post-turn: failed to close daily memory");
  log::Debug().Str("date", date).Msg("post-turn: daily memory written");
  return true;
}

}  // namespace kelvanto::chatturn
