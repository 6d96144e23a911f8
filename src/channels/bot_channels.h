#pragma once
// The messaging channels of bots: the registry of running built-in connectors (one per bot and
// channel, keyed "<bot>-<channel>"), starting and stopping them from a bot's bindings, their
// status, and the list of channel plug-ins.
//
// The registry is not tied to the signed-in user: connectors survive sign-out and user
// switches, and every message is handled for whoever is current when it arrives. A binding to
// a channel without a built-in connection falls back to the connector processes on stop.
//
// Threads: every method may be called from any thread. The registry's lock is taken only to
// take a connector out or put one in, and to list; connecting and stopping run outside it.
// Starts and stops of one key are serialised by a per-key mutex, so two overlapping starts
// never leave two connected connectors, and a start answers the messages the connection
// before it left only once that one has stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "channels/connector_manager.h"
#include "channels/dingtalk_connector.h"
#include "config/config.h"
#include "secrets/channel_binding.h"
#include "secrets/store.h"

namespace kelvanto::channels {

struct ChannelStatus {
  std::string channel;
  std::string status;  // "running" or "stopped"
  bool operator==(const ChannelStatus&) const = default;
};
void to_json(base::Json& j, const ChannelStatus& s);

struct BotChannelsDeps {
  // The current user ("default.user"), unwrapped.
  std::function<Result<std::string>()> current_user;
  std::function<std::shared_ptr<const config::Config>()> config;
  // Null: credentials are read from the bindings' plain values only.
  std::function<std::shared_ptr<secrets::Store>()> secrets;
  // The message handler of a bot, bound to the bot folder found at start.
  std::function<MessageHandler(const std::string& bot_id, const std::filesystem::path& bot_dir)> make_handler;
  // The connector processes (null: none made yet).
  std::function<ConnectorManager*()> connectors;
  // The application's context: connectors connect and live under it.
  Context lifetime = Context::Background();
  // The first pause before a reconnection.
  std::chrono::milliseconds first_retry{1000};
};

// Where the channel notes of deleted bots, and those stopped channels left, wait for their
// answers: one folder per hand-over.
std::filesystem::path NotesOfDeletedBotsDir(std::string_view user);
// Where the ids of the messages deleted bots answered (or acknowledged) on an app's
// credentials stay known for the platform's re-delivery window: one folder per client id,
// known to every connection on that client id (a new bot on the same credentials).
std::filesystem::path SettledIdsOfAppDir(std::string_view user, std::string_view client_id);

class BotChannels {
 public:
  explicit BotChannels(BotChannelsDeps deps);
  ~BotChannels();  // StopAll
  BotChannels(const BotChannels&) = delete;
  BotChannels& operator=(const BotChannels&) = delete;

  Status StartBotChannel(std::string_view bot_id, std::string_view channel);
  Status StopBotChannel(std::string_view bot_id, std::string_view channel);
  Status StartAllBotChannels(std::string_view bot_id);
  std::vector<ChannelStatus> GetBotChannelStatus(std::string_view bot_id) const;
  std::map<std::string, std::vector<ChannelStatus>> GetAllBotChannelStatus() const;
  std::vector<config::ChannelPlugin> GetChannelPlugins() const;

  // The application's start: every note of the current user that no connection owns (a
  // deleted bot's, a channel's stopped by a quit, a crash or a turn-off) is answered in the
  // background; what cannot be posted now waits for the next start. Notes of a stopped
  // channel whose ids cannot be written (a full disk) are tried again while the application
  // runs, after growing pauses, and answered once they are handed over.
  void AnswerLeftNotes();
  // The warm-up's "channel-auto-start": every enabled binding of every "third-party" bot of
  // the user; failures are logged.
  void AutoStart(std::string_view user);
  // Stops and forgets every built-in connector; the notes they leave wait for the next start.
  void StopAll();
  // The bot is being deleted: its connections run on without its folder (see
  // DingTalkConnector::BotDeleted); returns once their turns have ended and the notes of the
  // messages it acknowledged lie outside the folder (NotesOfDeletedBotsDir), running or not,
  // and the ids of the messages it answered or acknowledged are kept for its client id
  // (SettledIdsOfAppDir), so a new bot on the same credentials does not answer them again.
  void BotDeleted(std::string_view bot_id);

 private:
  struct Resolved {
    secrets::ChannelBinding binding;
    std::string user;
    std::filesystem::path bot_dir;
  };
  Result<Resolved> resolveBotChannel(std::string_view bot_id, std::string_view channel) const;
  Status startDingTalkBuiltin(const std::string& key, std::string_view bot_id, const Resolved& r);
  std::string credential(std::string_view bot_id, const secrets::ChannelBinding& b, std::string_view field) const;
  std::mutex& keyMutex(const std::string& key);
  // The key's registered connection, taken out of the registry (none when there is none).
  std::shared_ptr<DingTalkConnector> takeConnector(const std::string& key);
  // Answers, in the background, the notes deleted bots of the user left, except those a
  // connection of this process still answers, after handing over the notes of every bot of
  // the user whose channel does not run. The poster goes on while a hand-over failed and
  // tries it again; a stop of the application ends it at once.
  void answerLeftNotes(const std::string& user);
  // True when some notes could not be handed over (their ids not written): tried `again`
  // later, which logs no new warning.
  bool handOverLeftNotes(const Context& ctx, const std::string& user, bool again);
  void stopAnsweringNotes();
  // The ids the deleted bot's notes folder knows join those of its client id (logged when
  // they cannot be written).
  void carrySettledIds(const std::string& user, const std::string& client_id, const std::filesystem::path& notes);

  BotChannelsDeps deps_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<DingTalkConnector>> connectors_;
  std::mutex keysMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> keyMutexes_;
  // The notes of deleted bots: those handed over in this process, and their poster.
  std::mutex notesMu_;
  std::condition_variable_any notesCv_;  // wakes a poster waiting to try again
  std::set<std::filesystem::path> handedHere_;
  std::set<std::string> notesUsers_;  // whose notes the poster reads next
  bool notesPosting_ = false;
  std::function<void()> cancelNotes_;
  std::function<void()> cancelNotePosts_;  // the poster's posts under way
  std::jthread notesPoster_;
};

}  // namespace kelvanto::channels
