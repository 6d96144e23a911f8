#pragma once
// One bot's built-in connection to the DingTalk stream platform: it receives the messages
// users send to the bot, hands each to the bot's message handler on a thread of its own and
// posts the reply to the message's session webhook.
//
// A binding may name the senders it serves ("ALLOWED_USERS", comma separated); a message from
// any other sender is dropped before the handler runs, so it starts no turn, saves nothing and
// gets no reply. Without the list every sender is served.
//
// The messages of one sender are handled one at a time in the order they arrived, and only a
// few handler calls run at once (StreamClient's bounds); a message beyond the waiting queues is
// answered with kBusyReply instead.
//
// Every accepted message is noted (PendingReplies) before the platform is told it arrived, and
// its note goes once its answer was posted. A stop (a quit, the channel turned off) or a crash
// leaves the notes of the messages still waiting or in their turn; the next start of the bot's
// connection, or the hand-over of notes no connection owns (BotChannels), answers each once, in
// the background: with the answer its turn had when only the post was cut off, else with
// kHandlerErrorReply. An answer that may have reached the platform is not sent again; one the
// platform refused waits for the next start, and only a reply address the platform no longer
// takes ends a note unanswered (logged). A message the platform sends again while its note is
// known is acknowledged and not answered a second time.
//
// Once the bot is deleted (BotDeleted) the connection to the platform ends and the connector
// runs on without its folder: the turns under way are cut and every message it acknowledged
// gets kHandlerErrorReply at once. Its notes were handed over
// to a place outside the folder first, so what a quit or a crash leaves unanswered is answered
// by a later start (AnswerHandedOverNotes).
//
// Threads: Start and Stop from any thread; the connector's mutex is held through the whole of
// Start, network connect included, so a Stop waits for a start in progress. IsRunning reads an
// atomic flag. Handler calls of different senders may run at the same time. The notes left
// over are posted on a thread of their own, which a Stop and the end of Start's context end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_mask.h"
#include "channels/pending_replies.h"
#include "channels/stream_frame.h"

namespace kelvanto::channels {

class StreamClient;

// (call context, sender identifier, sender nickname, text, conversation identifier, group)
// -> the reply text.
using MessageHandler = std::function<Result<std::string>(const Context& ctx, const std::string& sender,
                                                         const std::string& nick, const std::string& text,
                                                         const std::string& conversation, bool group)>;

// The answer to a message whose handling failed (or that a crash left unanswered). The sender is an outsider: what went wrong
// (which may quote a key or an internal detail) goes to the log only, masked.
inline constexpr std::string_view kHandlerErrorReply = "处理消息时出错，请稍后再试。";
// The answer to a message that arrived while too many were waiting.
inline constexpr std::string_view kBusyReply = "消息太多，正在处理前面的消息，请稍后再发。";

struct DingTalkConnectorOptions {
  std::string clientID;
  std::string clientSecret;
  std::string botID;
  MessageHandler handler;
  // What the configuration holds that the log must not show (empty: only clientSecret).
  std::function<base::SecretSet()> secrets;
  std::vector<std::string> allowedUsers;  // empty: every sender
  std::string apiURL;                     // empty: DingTalkAPIURL()
  std::chrono::milliseconds firstRetry{1000};
  // Where a message waiting for its answer is noted (see PendingReplies); the notes an
  // earlier connection left are answered when the connection starts. Empty: none.
  std::filesystem::path pendingDir;
  // A folder whose settled ids are known too (see PendingReplies::KnowSettled): those deleted
  // bots on the same client id answered. Empty: none.
  std::filesystem::path settledElsewhere;
};

// Ends the posts of answers under way (`cancel_posts`) once they had a moment to finish, or
// at once when the returned thread is asked to stop; its end waits for that.
std::jthread EndPostsAfterGrace(std::function<void()> cancel_posts);

// The sender identifiers of an "ALLOWED_USERS" value: split at commas, trimmed, blanks dropped.
std::vector<std::string> ParseAllowedUsers(std::string_view value);

class DingTalkConnector {
 public:
  explicit DingTalkConnector(DingTalkConnectorOptions options);
  ~DingTalkConnector();  // Stop
  DingTalkConnector(const DingTalkConnector&) = delete;
  DingTalkConnector& operator=(const DingTalkConnector&) = delete;

  // `ctx` bounds the connect and is the connection's lifetime. "dingtalk connector already
  // running", "dingtalk stream connect failed: %w".
  Status Start(const Context& ctx);
  void Stop();
  // The bot's folder is about to go: see above. Its notes are handed over to `notes_to`
  // (PendingReplies::HandOver; empty: kept where they are); true once they were.
  bool BotDeleted(const std::filesystem::path& notes_to = {});
  // Answers the notes a deleted bot's connection handed over to `dir`, each once, with the
  // answer kept or kHandlerErrorReply. What cannot be posted now (the platform out of reach,
  // `ctx` ended) stays for the next call; the folder goes once nothing in it waits. Never
  // for a folder whose connection still runs.
  static void AnswerHandedOverNotes(const Context& ctx, const std::filesystem::path& dir);
  // The same, each post running under `post` once begun, whatever becomes of `ctx`: a post
  // cut off on its way may have reached the platform, so it is not sent again.
  static void AnswerHandedOverNotes(const Context& ctx, const std::filesystem::path& dir, const Context& post);
  bool IsRunning() const { return running_.load(); }
  const std::string& BotID() const { return options_.botID; }
  const std::string& ClientID() const { return options_.clientID; }
  // The ids `dir` keeps as settled are known to the running connection too (see
  // PendingReplies::KnowSettled).
  void KnowSettled(const std::filesystem::path& dir);

  // Whether a message gets a handler call at all: it has text and its sender may use the bot.
  bool accept(const BotMessage& message) const;

 private:
  using Note = PendingReplies::Note;
  // One incoming bot message that was accepted and noted (`note`, empty when none).
  void onMessage(const Context& ctx, const BotMessage& message, const Note& note);
  // A message refused for the waiting queues: the busy answer.
  void onBusy(const Context& ctx, const BotMessage& message, const Note& note);
  // Posts the answer of a noted message and settles its note.
  void deliver(const Context& ctx, const Note& note, const std::string& webhook, const std::string& reply);
  // The notes earlier connections left: each answered once.
  void answerLeftOver(const Context& ctx, const std::shared_ptr<PendingReplies>& pending,
                      std::vector<PendingReplies::Left> left);

  enum class Post {
    kPosted,     // the platform took it
    kNotSent,    // it never left (the context had ended, or the platform was out of reach)
    kRefused,    // the platform answered with a failure: not delivered, may be taken later
    kGone,       // the platform no longer takes the reply address (404, 410): never delivered
    kMaybeSent,  // cut off on the way: the platform may have it
  };
  // Posts the text to a session webhook.
  Post postReply(const Context& ctx, const std::string& webhook, const std::string& reply);
  // The same for any caller: nothing once `ctx` has ended; the request itself runs under `post`.
  static Post postText(const Context& ctx, const Context& post, const std::string& webhook,
                       const std::string& reply, const std::string& bot_id);
  // Answers notes left over; `post` as above.
  static void answerLeft(const Context& ctx, const Context& post, PendingReplies& pending,
                         std::vector<PendingReplies::Left> left, const std::string& bot_id);

  DingTalkConnectorOptions options_;
  std::mutex mu_;
  std::unique_ptr<StreamClient> client_;
  // The notes of the current connection; replaced at each Start (no worker runs then), so
  // that a connection restarted in the same process answers what the one before it left.
  std::shared_ptr<PendingReplies> pending_;
  std::atomic<bool> running_{false};
  std::atomic<bool> deleted_{false};
  // Handler calls are cut by it (BotDeleted), and counted so the delete waits for them.
  std::stop_source turnsStop_;
  std::mutex turnsMu_;
  std::condition_variable turnsCv_;
  size_t turnsRunning_ = 0;
  // Answers are posted under it; a stop ends it once the posts under way had their grace.
  Context posts_ = Context::Background();
  std::function<void()> cancelPosts_;
  // The posting of the notes left over.
  std::function<void()> cancelLeftOver_;
  std::jthread leftOver_;
};

}  // namespace kelvanto::channels
