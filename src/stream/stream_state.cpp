/*
 * Records in a JSON file per session whether a turn is streaming, so that a later start can find
 * turns that were cut off. SessionStreamBeat drives this for a turn: it marks the file running,
 * rewrites it on a timer and writes idle or aborted at the end. The timed and final writes give
 * way when the file names another stream. LiveStreams holds this process's running streams in
 * memory, and reconcilePersistedStreamStates marks as aborted the files that say running but have
 * no entry there.
 */
#include "stream/stream_state.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/text.h"

namespace kelvanto::stream {

using base::Json;

namespace {

// The streams this process marked running and has not ended, by file and stream: whatever
// instance of SessionStreamStates reconciles (the warm-up runs while turns stream), it
// leaves them alone.
class LiveStreams {
 public:
  // One set for the whole process; the language makes its creation on first use thread-safe.
  static LiveStreams& Get() {
    static LiveStreams live;
    return live;
  }
  void Add(const Path& path, std::string_view stream_id) {
    std::lock_guard lock(mu_);
    keys_.insert(Key(path, stream_id));
  }
  void Remove(const Path& path, std::string_view stream_id) {
    std::lock_guard lock(mu_);
    keys_.erase(Key(path, stream_id));
  }
  bool Has(const Path& path, std::string_view stream_id) const {
    std::lock_guard lock(mu_);
    return keys_.contains(Key(path, stream_id));
  }

 private:
  static std::string Key(const Path& path, std::string_view stream_id) {
    // Normalising makes a/./b and a/b one key without asking the file system. The identifier is
    // trimmed as it is in the file, so one added untrimmed is found again by the stream_id read
    // back.
    return path.lexically_normal().string() + '\n' + std::string(base::TrimSpace(stream_id));
  }
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

}  // namespace

// Empty and zero fields are left out, so a running record has no ended_at or last_error; status,
// bot_id, session_id and updated_at are written even then.
void to_json(Json& j, const SessionStreamStateFile& s) {
  j = Json::object();
  j["status"] = s.status;
  j["bot_id"] = s.bot_id;
  j["session_id"] = s.session_id;
  base::PutNonEmpty(j, "stream_id", s.stream_id);
  base::PutNonZero(j, "owner_pid", s.owner_pid);
  base::PutNonZero(j, "started_at", s.started_at);
  base::PutNonZero(j, "last_beat_at", s.last_beat_at);
  base::PutNonZero(j, "ended_at", s.ended_at);
  base::PutNonEmpty(j, "last_error", s.last_error);
  j["updated_at"] = s.updated_at;
}

Status DecodeJson(const Json& j, SessionStreamStateFile& s, std::string_view path) {
  base::ObjectDecoder d(j, path);
  d.Field("status", s.status)
      .Field("bot_id", s.bot_id)
      .Field("session_id", s.session_id)
      .Field("stream_id", s.stream_id)
      .Field("owner_pid", s.owner_pid)
      .Field("started_at", s.started_at)
      .Field("last_beat_at", s.last_beat_at)
      .Field("ended_at", s.ended_at)
      .Field("last_error", s.last_error)
      .Field("updated_at", s.updated_at);
  return d.Done();
}

SessionStreamStates::SessionStreamStates(StreamStateLayout layout, const base::Clock& clock, int64_t pid)
    : layout_(std::move(layout)), clock_(clock), pid_(pid) {}

int64_t SessionStreamStates::CurrentPid() { return static_cast<int64_t>(::getpid()); }

Path SessionStreamStates::sessionStreamStatePath(std::string_view user, std::string_view bot_id,
                                                 std::string_view session_id) const {
  return layout_.session_dir(user, bot_id, session_id) / kStreamStateFileName;
}

void SessionStreamStates::WriteFile(const Path& path, const SessionStreamStateFile& record, bool owner_only) {
  std::string text = base::DumpJson(Json(record), 2);
  // Only into the session's folder as it is: a session, bot or project deleted while its turn
  // ends has no folder, and making one would bring back what the user removed.
  if (std::error_code ec; !std::filesystem::is_directory(path.parent_path(), ec)) {
    log::Debug().Str("path", path.string()).Msg("stream state not written: the session's folder is gone");
    return;
  }
  // Held from the ownership check to the write, so another turn that takes this lock cannot claim
  // the file in between.
  base::FileLock lock(path);
  if (owner_only) {
    // A newer turn of the session marked the file with its own stream: it owns the state.
    std::optional<SessionStreamStateFile> current = ReadFile(path);
    // A file that cannot be read or has a blank stream_id does not block the write. With
    // "stream-2" in the file, a late write from "stream-1" returns here. record.stream_id is
    // compared as it is, so callers pass it trimmed.
    if (current && !base::IsBlank(current->stream_id) && base::TrimSpace(current->stream_id) != record.stream_id) {
      return;
    }
  }
  if (auto written = base::WriteFileAtomic(path, text, base::kFileMode); !written) {
    log::Debug().Str("path", path.string()).Err(written.error()).Msg("write stream state failed");
  }
}

// Gives nullopt alike for a file that is missing, is not JSON, is not an object or does not
// decode. WriteFile then takes the file as unowned, and the reconcile skips it.
std::optional<SessionStreamStateFile> SessionStreamStates::ReadFile(const Path& path) const {
  auto text = base::ReadDataFile(path);
  if (!text) return std::nullopt;
  auto json = base::ParseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  SessionStreamStateFile record;
  if (!DecodeJson(*json, record, "")) return std::nullopt;
  return record;
}

void SessionStreamStates::writeSessionStreamState(std::string_view bot_id, std::string_view session_id,
                                                  SessionStreamStateFile record) {
  // With false it writes whatever stream the file names, which is how a new turn takes the file
  // over from an older one.
  writeState(bot_id, session_id, std::move(record), false);
}

std::optional<Path> SessionStreamStates::statePath(std::string_view bot_id, std::string_view session_id) const {
  if (base::IsBlank(bot_id) || base::IsBlank(session_id) || !layout_.current_user) return std::nullopt;
  // Asked on each call; without a user there is no path, and the callers silently write nothing.
  auto user = layout_.current_user();
  if (!user || base::IsBlank(*user)) return std::nullopt;
  return sessionStreamStatePath(base::TrimSpace(*user), bot_id, session_id);
}

void SessionStreamStates::writeState(std::string_view bot_id, std::string_view session_id,
                                     SessionStreamStateFile record, bool owner_only) {
  std::optional<Path> path = statePath(bot_id, session_id);
  if (!path) return;
  record.bot_id = std::string(bot_id);
  record.session_id = std::string(session_id);
  record.updated_at = base::UnixMilli(clock_.Now());
  WriteFile(*path, record, owner_only);
}

void SessionStreamStates::markSessionStreamRunning(std::string_view bot_id, std::string_view session_id,
                                                   std::string_view stream_id) {
  int64_t now = base::UnixMilli(clock_.Now());
  SessionStreamStateFile r;
  r.status = kStreamRunning;
  r.stream_id = base::TrimSpace(stream_id);
  r.owner_pid = pid_;
  r.started_at = now;
  r.last_beat_at = now;
  // Live before the file says so: a reconcile never sees it running without it.
  if (std::optional<Path> path = statePath(bot_id, session_id)) LiveStreams::Get().Add(*path, stream_id);
  writeSessionStreamState(bot_id, session_id, std::move(r));
}

void SessionStreamStates::forgetSessionStream(std::string_view bot_id, std::string_view session_id,
                                              std::string_view stream_id) {
  if (std::optional<Path> path = statePath(bot_id, session_id)) LiveStreams::Get().Remove(*path, stream_id);
}

void SessionStreamStates::heartbeatSessionStream(std::string_view bot_id, std::string_view session_id,
                                                 std::string_view stream_id) {
  SessionStreamStateFile r;
  r.status = kStreamRunning;
  r.stream_id = base::TrimSpace(stream_id);
  r.owner_pid = pid_;
  r.last_beat_at = base::UnixMilli(clock_.Now());
  // With true, this turn's beats no longer change the file once a newer turn has marked it.
  writeState(bot_id, session_id, std::move(r), true);
}

void SessionStreamStates::markSessionStreamEnded(std::string_view bot_id, std::string_view session_id,
                                                 std::string_view stream_id, bool failed,
                                                 std::string_view error_text) {
  int64_t now = base::UnixMilli(clock_.Now());
  SessionStreamStateFile r;
  r.status = failed ? kStreamAborted : kStreamIdle;
  r.stream_id = base::TrimSpace(stream_id);
  r.owner_pid = pid_;
  r.last_beat_at = now;
  r.ended_at = now;
  r.last_error = base::TrimSpace(error_text);
  writeState(bot_id, session_id, std::move(r), true);
  // Comes after the write: removed earlier, a reconcile could find the file still running with no
  // live entry and report a finished turn as cut off. It also runs when the write was skipped.
  forgetSessionStream(bot_id, session_id, stream_id);
}

std::vector<StreamCutOff> SessionStreamStates::reconcilePersistedStreamStates(std::string_view user,
                                                                            const CutOffNote& note) {
  std::vector<StreamCutOff> cut_off;
  if (base::IsBlank(user) || !layout_.list_bot_dirs) return cut_off;
  auto bot_dirs = layout_.list_bot_dirs(user);
  if (!bot_dirs) {
    log::Warn().Err(bot_dirs.error()).Str("userUUID", user).Msg("scan bot dirs for stream state reconcile failed");
    return cut_off;
  }
  for (const Path& bot_dir : *bot_dirs) {
    std::string bot_id = bot_dir.filename().string();
    std::error_code ec;
    // A bot without a sessions folder sets ec, and the loop is skipped. An error while stepping
    // ends this bot's scan, and the next bot is still tried.
    std::filesystem::directory_iterator it(bot_dir / "sessions", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // Separate from ec, so one entry that cannot be examined is passed over without ending the
      // loop.
      std::error_code type_ec;
      if (!it->is_directory(type_ec)) continue;
      // A hidden folder is no session: a deleted one on its way out, removed in the background.
      if (it->path().filename().string().starts_with('.')) continue;
      Path path = sessionStreamStatePath(user, bot_id, it->path().filename().string());
      // Read, change and write under the file's lock, so a turn's write in between is not
      // overwritten by what was read before it.
      base::FileLock lock(path);
      std::optional<SessionStreamStateFile> record = ReadFile(path);
      if (!record || base::TrimSpace(record->status) != kStreamRunning) continue;
      if (LiveStreams::Get().Has(path, record->stream_id)) continue;  // a turn of this process
      const StreamCutOff cut{bot_id, it->path().filename().string()};
      // The session's note first: a kill between the two leaves the state running, and the
      // next start notes it again (the note is written once) and then marks it.
      if (note) note(cut);
      int64_t now = base::UnixMilli(clock_.Now());
      // Changes the record that was read, so stream_id, started_at and last_beat_at stay as the
      // cut-off turn left them.
      record->status = kStreamAborted;
      record->ended_at = now;
      record->last_error = kStreamInterrupted;
      record->owner_pid = pid_;
      record->updated_at = now;
      base::IgnoreError(base::WriteFileAtomic(path, base::DumpJson(Json(*record), 2), base::kFileMode),
                        "stream state not marked aborted; the next start tries again");
      cut_off.push_back(cut);
    }
  }
  return cut_off;
}

// Timer callbacks hold it by weak_ptr, so one that fires after the SessionStreamBeat is gone finds
// nothing to run. states and timers are references and must outlive the SessionStreamBeat.
struct SessionStreamBeat::Impl : std::enable_shared_from_this<Impl> {
  Impl(SessionStreamStates& s, Scheduler& t, Context c, std::string b, std::string se, std::string st)
      : states(s), timers(t), ctx(std::move(c)), bot_id(std::move(b)), session_id(std::move(se)),
        stream_id(std::move(st)) {}

  SessionStreamStates& states;
  Scheduler& timers;
  const Context ctx;
  const std::string bot_id, session_id, stream_id;

  // Held while a beat is written, so stopping waits for it.
  std::mutex mu;
  bool stopped = false;
  bool ended = false;
  std::optional<Scheduler::TaskId> task;

  // Under mu.
  void Arm() {
    // weak_from_this is empty until a shared_ptr owns the Impl, so the first Arm comes after
    // make_shared and not in Impl's constructor.
    std::weak_ptr<Impl> self = weak_from_this();
    task = timers.After(kHeartbeatInterval, [self] {
      if (auto impl = self.lock()) impl->Beat();
    });
  }

  void Beat() {
    std::lock_guard lock(mu);
    task.reset();
    if (stopped) return;
    // A done context stops the beats but writes no end: the file stays running until End is called
    // or a later reconcile finds it.
    if (ctx.Done()) {
      stopped = true;
      return;
    }
    states.heartbeatSessionStream(bot_id, session_id, stream_id);
    // Armed after the write, so beats do not pile up when writing takes longer than the interval.
    Arm();
  }

  // Under mu.
  void Stop() {
    stopped = true;
    // Cancel does not wait, so calling it under mu cannot deadlock with a beat blocked on mu. That
    // beat gets the lock later, sees stopped and returns.
    if (task) timers.Cancel(*task);
    task.reset();
  }
};

SessionStreamBeat::SessionStreamBeat(SessionStreamStates& states, Scheduler& timers, const Context& ctx,
                                     std::string bot_id, std::string session_id, std::string stream_id)
    : impl_(std::make_shared<Impl>(states, timers, ctx, std::move(bot_id), std::move(session_id),
                                   std::move(stream_id))) {
  // Keeps a beat that fires at once waiting until task is set; otherwise its reset could come
  // before the assignment and leave a used identifier behind.
  std::lock_guard lock(impl_->mu);
  states.markSessionStreamRunning(impl_->bot_id, impl_->session_id, impl_->stream_id);
  impl_->Arm();
}

SessionStreamBeat::~SessionStreamBeat() {
  std::lock_guard lock(impl_->mu);
  impl_->Stop();
  // Without an end mark the file stays running: a leftover for the next reconcile.
  if (!impl_->ended) impl_->states.forgetSessionStream(impl_->bot_id, impl_->session_id, impl_->stream_id);
}

void SessionStreamBeat::End(bool failed, std::string_view error_text) {
  std::lock_guard lock(impl_->mu);
  impl_->Stop();
  // The first call decides: End(false, "") followed by End(true, "x") leaves the file idle.
  if (impl_->ended) return;
  impl_->ended = true;
  impl_->states.markSessionStreamEnded(impl_->bot_id, impl_->session_id, impl_->stream_id, failed, error_text);
}

}  // namespace kelvanto::stream
