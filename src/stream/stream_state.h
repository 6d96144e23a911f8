#pragma once
// "stream_state.json" in a chat session's folder: whether a turn of the session streams.
// A turn marks it running, rewrites it every 3 s while it runs and marks it ended; at start-up
// (and in each user-session warm-up) every file still saying "running" that no turn of this
// process owns belongs to a turn that never ended and is rewritten as aborted (one program
// runs per data folder). Writes are best effort and never fail the turn.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "stream/scheduler.h"

namespace kelvanto::stream {

using Path = std::filesystem::path;

inline constexpr std::string_view kStreamStateFileName = "stream_state.json";
inline constexpr std::string_view kStreamRunning = "running";
inline constexpr std::string_view kStreamIdle = "idle";
inline constexpr std::string_view kStreamAborted = "aborted";
inline constexpr std::string_view kStreamInterrupted = "previous stream interrupted (process restart or crash recovery)";
inline constexpr std::chrono::milliseconds kHeartbeatInterval{3000};

// The file's record; keys in this order, the optional ones left out when empty or 0.
struct SessionStreamStateFile {
  std::string status;
  std::string bot_id;
  std::string session_id;
  std::string stream_id;
  int64_t owner_pid = 0;
  int64_t started_at = 0;    // Unix milliseconds, like every time below
  int64_t last_beat_at = 0;
  int64_t ended_at = 0;
  std::string last_error;
  int64_t updated_at = 0;
  bool operator==(const SessionStreamStateFile&) const = default;
};
void to_json(base::Json& j, const SessionStreamStateFile& s);
Status DecodeJson(const base::Json& j, SessionStreamStateFile& s, std::string_view path);

// A session whose streamed turn never ended.
struct StreamCutOff {
  std::string bot_id;
  std::string session_id;
};

// Where the session folders are. The chat layer fills it with its folder functions.
struct StreamStateLayout {
  // The current user ("default.user"), read at every write.
  std::function<Result<std::string>()> current_user;
  // The session's folder for the user, bot and session (the session identifier as given).
  std::function<Path(std::string_view user, std::string_view bot_id, std::string_view session_id)> session_dir;
  // The user's bot folders; a bot's identifier is its folder's base name.
  std::function<Result<std::vector<Path>>(std::string_view user)> list_bot_dirs;
};

// Writes and reconciles the files. Writes of one file are serialised and each replaces the
// file whole (temporary file and rename), so a crash or two writers never leave it torn.
class SessionStreamStates {
 public:
  explicit SessionStreamStates(StreamStateLayout layout, const base::Clock& clock = base::SystemClock(),
                               int64_t pid = CurrentPid());

  Path sessionStreamStatePath(std::string_view user, std::string_view bot_id, std::string_view session_id) const;

  // Writes the record for the session unless a trimmed identifier is empty or there is no
  // current user; sets "bot_id", "session_id" (as given) and "updated_at". Failures ignored.
  void writeSessionStreamState(std::string_view bot_id, std::string_view session_id, SessionStreamStateFile record);
  void markSessionStreamRunning(std::string_view bot_id, std::string_view session_id, std::string_view stream_id);
  // A beat and an end mark are written only while the file names this stream (or none): a
  // replaced turn ending after its successor started leaves the successor's record alone.
  void heartbeatSessionStream(std::string_view bot_id, std::string_view session_id, std::string_view stream_id);
  void markSessionStreamEnded(std::string_view bot_id, std::string_view session_id, std::string_view stream_id,
                              bool failed, std::string_view error_text);

  // Forgets that this process runs the stream, without writing the file (its turn ended
  // without an end mark).
  void forgetSessionStream(std::string_view bot_id, std::string_view session_id, std::string_view stream_id);

  // Called for a cut-off session before its file is rewritten; must be idempotent.
  using CutOffNote = std::function<void(const StreamCutOff&)>;
  // Rewrites every "running" file of the user's sessions that no turn of this process still
  // runs as aborted with the interruption text, after `note` was called for its session, and
  // returns those sessions (their turns were cut off). Unreadable folders and damaged files
  // are skipped and left as they are.
  std::vector<StreamCutOff> reconcilePersistedStreamStates(std::string_view user, const CutOffNote& note = {});

  static int64_t CurrentPid();

 private:
  // The session's file for the current user; none without identifiers or a user.
  std::optional<Path> statePath(std::string_view bot_id, std::string_view session_id) const;
  void writeState(std::string_view bot_id, std::string_view session_id, SessionStreamStateFile record,
                  bool owner_only);
  void WriteFile(const Path& path, const SessionStreamStateFile& record, bool owner_only);
  std::optional<SessionStreamStateFile> ReadFile(const Path& path) const;

  StreamStateLayout layout_;
  const base::Clock& clock_;
  int64_t pid_;
};

// The stream-state file of one turn: marked running when made, rewritten every 3 s until the
// turn ends or `ctx` is done, marked ended by End.
class SessionStreamBeat {
 public:
  SessionStreamBeat(SessionStreamStates& states, Scheduler& timers, const Context& ctx, std::string bot_id,
                    std::string session_id, std::string stream_id);
  // Stops the heartbeat without an end mark.
  ~SessionStreamBeat();
  SessionStreamBeat(const SessionStreamBeat&) = delete;
  SessionStreamBeat& operator=(const SessionStreamBeat&) = delete;

  // Stops the heartbeat, waiting for a beat being written, then marks the stream ended, so
  // no late beat turns an ended stream back to "running". Only the first call writes.
  void End(bool failed, std::string_view error_text);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvanto::stream
