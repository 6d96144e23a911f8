/*
 * Runs the stream-state code against a temporary folder and reads the resulting files back from
 * disk. Time comes from two hand-driven sources: a clock that supplies the stamps in the records
 * and a scheduler that decides when a heartbeat fires, so a test moves the clock first and then
 * the scheduler. The layout callbacks map a session to a folder below the temporary one and can be
 * told to fail or to leave a folder out. The tests cover a turn's life, ownership of a file,
 * reconciling after a restart and concurrent writers.
 */
#include "stream/stream_state.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "tests/support/temp_home.h"

namespace kelvanto::stream {
namespace {

namespace fs = std::filesystem;
using base::Json;
using std::chrono::milliseconds;

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kPid = 4242;

class StreamStateTest : public ::testing::Test {
 protected:
  // states_ keeps a reference to clock_, so clock_ has to stay declared above it. The layout's
  // lambdas read user_, gone_ and list_fails_ at each call, which lets a test change them after
  // construction.
  StreamStateTest() : clock_(base::FromUnixMilli(kStart)), states_(Layout(), clock_, kPid) {}

  StreamStateLayout Layout() {
    return StreamStateLayout{
        .current_user = [this]() -> Result<std::string> {
          if (user_.empty()) return Err("open default.user: no such file or directory");
          return user_;
        },
        // A session's folder is there while the session is, as the chat data has it, unless
        // the test deleted the session.
        .session_dir = [this](std::string_view user, std::string_view bot, std::string_view session) {
          // Asking for the folder creates it, so a folder that is absent afterwards shows that
          // this was not called or that the session is in gone_.
          const Path dir = dir_.path() / user / bot / "sessions" / session;
          if (!gone_.contains(std::string(session))) EXPECT_TRUE(base::MkdirAll(dir));
          return dir;
        },
        .list_bot_dirs = [this](std::string_view user) -> Result<std::vector<Path>> {
          if (list_fails_) return Err("read dir: permission denied");
          std::vector<Path> out;
          std::error_code ec;
          // A user folder that does not exist sets ec and yields an empty list, not an error.
          for (fs::directory_iterator it(dir_.path() / user, ec), end; !ec && it != end; it.increment(ec)) {
            out.push_back(it->path());
          }
          return out;
        },
    };
  }

  // Builds the path by hand and not through Layout, so looking at a file does not create its
  // folder.
  Path File(std::string_view bot, std::string_view session) {
    return dir_.path() / "u1" / bot / "sessions" / session / kStreamStateFileName;
  }
  Json Read(std::string_view bot = "b1", std::string_view session = "s1") {
    auto text = base::ReadFile(File(bot, session));
    if (!text) return nullptr;
    auto j = base::ParseJson(*text);
    return j ? *j : Json(nullptr);
  }
  // Writes raw text, so a test can plant damaged records. A failed assertion leaves this helper
  // only, not the test.
  void Put(std::string_view bot, std::string_view session, std::string_view text) {
    fs::create_directories(File(bot, session).parent_path());
    ASSERT_TRUE(base::WriteFile(File(bot, session), text));
  }

  testing::TempDir dir_;
  std::set<std::string> gone_;  // deleted sessions: their folders are not there
  std::string user_ = "u1";
  bool list_fails_ = false;
  base::ManualClock clock_;
  SessionStreamStates states_;
  ManualScheduler timers_;
};

TEST_F(StreamStateTest, ATurnMarksRunningBeatsAndEnds) {
  {
    SessionStreamBeat beat(states_, timers_, Context::Background(), "b1", "s1", " stream-1 ");
    EXPECT_EQ(Read(), (Json{{"status", "running"},
                            {"bot_id", "b1"},
                            {"session_id", "s1"},
                            {"stream_id", "stream-1"},
                            {"owner_pid", kPid},
                            {"started_at", kStart},
                            {"last_beat_at", kStart},
                            {"updated_at", kStart}}));
    struct stat st {};
    ASSERT_EQ(::stat(File("b1", "s1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(File("b1", "s1").parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The clock moves first so that the beat, fired once the scheduler reaches 2999 + 1 = 3000 ms,
    // is stamped kStart + 3000.
    clock_.Advance(milliseconds(3000));
    timers_.Advance(milliseconds(2999));
    EXPECT_EQ(Read()["last_beat_at"], kStart) << "no beat before 3 s";
    timers_.Advance(milliseconds(1));
    EXPECT_EQ(Read(), (Json{{"status", "running"},
                            {"bot_id", "b1"},
                            {"session_id", "s1"},
                            {"stream_id", "stream-1"},
                            {"owner_pid", kPid},
                            {"last_beat_at", kStart + 3000},
                            {"updated_at", kStart + 3000}}))
        << "a beat replaces the file: the start time is gone";

    clock_.Advance(milliseconds(500));
    beat.End(false, "");
    // Compared as text to pin the key order, the two-space indent and the missing final newline.
    // The end mark sets last_beat_at, ended_at and updated_at alike, to 3000 + 500 = 3500 ms after
    // kStart.
    std::string text = *base::ReadFile(File("b1", "s1"));
    EXPECT_EQ(text,
              "{\n  \"status\": \"idle\",\n  \"bot_id\": \"b1\",\n  \"session_id\": \"s1\",\n"
              "  \"stream_id\": \"stream-1\",\n  \"owner_pid\": 4242,\n  \"last_beat_at\": 1700000003500,\n"
              "  \"ended_at\": 1700000003500,\n  \"updated_at\": 1700000003500\n}");
    EXPECT_EQ(timers_.Pending(), 0u) << "the heartbeat ended with the mark";
    timers_.Advance(milliseconds(10'000));
    EXPECT_EQ(Read()["status"], "idle") << "no late beat brings back \"running\"";
    beat.End(true, "again");
    EXPECT_EQ(Read()["status"], "idle") << "only the first end writes";
  }

  // The file still names stream-1 as idle. Marking a stream running ignores that owner and takes
  // the file over; otherwise the end mark of stream-2 would be skipped below.
  SessionStreamBeat failed(states_, timers_, Context::Background(), "b1", "s1", "stream-2");
  failed.End(true, "  model error \n");
  Json j = Read();
  EXPECT_EQ(j["status"], "aborted");
  EXPECT_EQ(j["last_error"], "model error");
}

// A replaced turn ends after the turn that replaced it started: its end mark and any late
// beat belong to a stream that no longer owns the file and must not overwrite it.
TEST_F(StreamStateTest, OnlyTheStreamThatOwnsTheFileEndsOrBeatsIt) {
  // Two turns share one file. The second constructor overwrites the first one's record at kStart +
  // 10, and that start time later shows whether the record was touched.
  SessionStreamBeat replaced(states_, timers_, Context::Background(), "b1", "s1", "stream-1");
  clock_.Advance(milliseconds(10));
  SessionStreamBeat current(states_, timers_, Context::Background(), "b1", "s1", "stream-2");
  // Called directly because the scheduler has not moved. A beat drops started_at, so one written
  // here would fail the check on it below.
  states_.heartbeatSessionStream("b1", "s1", "stream-1");
  replaced.End(true, "context canceled");
  Json j = Read();
  EXPECT_EQ(j["status"], "running");
  EXPECT_EQ(j["stream_id"], "stream-2");
  EXPECT_EQ(j["started_at"], kStart + 10) << "the new stream's own record, untouched";

  current.End(false, "");
  EXPECT_EQ(Read()["status"], "idle");
  // Ownership outlasts the end: the idle record still names stream-2, so the mark of stream-1 is
  // refused even with nothing running.
  states_.markSessionStreamEnded("b1", "s1", "stream-1", true, "late");
  EXPECT_EQ(Read()["status"], "idle") << "nor over the owner's end mark";
  EXPECT_EQ(Read()["stream_id"], "stream-2");

  // A file without a stream identifier (or none at all) is anybody's to write.
  Put("b1", "s3", R"({"status": "running", "bot_id": "b1", "session_id": "s3"})");
  states_.markSessionStreamEnded("b1", "s3", "stream-9", true, "x");
  EXPECT_EQ(Read("b1", "s3")["status"], "aborted");
  states_.markSessionStreamEnded("b1", "s4", "stream-9", false, "");
  EXPECT_EQ(Read("b1", "s4")["status"], "idle");
}

TEST_F(StreamStateTest, HeartbeatEndsWithTheTurnContextOrTheObject) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  {
    SessionStreamBeat beat(states_, timers_, ctx, "b1", "s1", "stream-1");
    cancel();
    // A beat written now would carry kStart + 3000, so an unchanged kStart proves there was none.
    // The object is still alive here, so the empty scheduler is due to the cancelled context and
    // not to the destructor.
    clock_.Advance(milliseconds(3000));
    timers_.Advance(kHeartbeatInterval);
    EXPECT_EQ(Read()["last_beat_at"], kStart) << "no beat once the turn context is done";
    EXPECT_EQ(timers_.Pending(), 0u);
  }
  {
    SessionStreamBeat beat(states_, timers_, Context::Background(), "b1", "s2", "stream-2");
  }
  EXPECT_EQ(timers_.Pending(), 0u) << "dropping the object stops the heartbeat";
  EXPECT_EQ(Read("b1", "s2")["status"], "running") << "and writes no end mark";
}

// A turn that ends after its session (or its bot, or its project) was deleted writes nothing and
// brings back no folder; the session's other turns' files are untouched.
TEST_F(StreamStateTest, NothingIsWrittenForASessionWhoseFolderIsGone) {
  gone_.insert("deleted");
  SessionStreamBeat beat(states_, timers_, Context::Background(), "b1", "deleted", "stream-1");
  clock_.Advance(milliseconds(3000));
  timers_.Advance(kHeartbeatInterval);
  beat.End(true, "stopped by the delete");
  EXPECT_FALSE(fs::exists(File("b1", "deleted").parent_path()));
  EXPECT_FALSE(fs::exists(dir_.path() / "u1")) << "nor the bot's folder";

  states_.markSessionStreamRunning("b1", "s1", "stream-2");
  EXPECT_EQ(Read()["status"], "running") << "a live session's file is written as before";
}

TEST_F(StreamStateTest, NothingIsWrittenWithoutBothIdentifiersOrAUser) {
  // A blank identifier counts as empty. Since session_dir creates folders, the missing user folder
  // shows that the identifiers are checked before it is called.
  states_.markSessionStreamRunning("b1", " ", "stream-1");
  states_.markSessionStreamRunning("", "s1", "stream-1");
  EXPECT_FALSE(fs::exists(dir_.path() / "u1"));
  user_.clear();
  states_.markSessionStreamRunning("b1", "s1", "stream-1");
  EXPECT_FALSE(fs::exists(File("b1", "s1")));
}

TEST_F(StreamStateTest, ReconcileAbortsRunningFilesOnly) {
  // The padded status still counts as running. The start and last beat of this record survive, the
  // owner 77 gives way to kPid and the unknown key is dropped.
  Put("b1", "running", R"({"status":" running ","bot_id":"b1","session_id":"running","stream_id":"stream-9",)"
                       R"("owner_pid":77,"started_at":5,"last_beat_at":6,"updated_at":6,"extra":1})");
  Put("b1", "idle", R"({"status":"idle","bot_id":"b1","session_id":"idle","updated_at":3})");
  const std::string damaged = R"({"status":"running","bot_id":)";
  Put("b2", "damaged", damaged);
  // Valid JSON with a text where a number belongs, so it parses and fails only on decoding.
  Put("b2", "wrongtype", R"({"status":"running","owner_pid":"x"})");
  fs::create_directories(dir_.path() / "u1" / "b3" / "sessions" / "nofile");
  ASSERT_TRUE(base::WriteFile(dir_.path() / "u1" / "b3" / "sessions" / "plain.txt", "x"));
  fs::create_directories(dir_.path() / "u1" / "b4");  // no sessions folder

  clock_.Advance(milliseconds(1000));
  states_.reconcilePersistedStreamStates("u1");

  EXPECT_EQ(Read("b1", "running"), (Json{{"status", "aborted"},
                                         {"bot_id", "b1"},
                                         {"session_id", "running"},
                                         {"stream_id", "stream-9"},
                                         {"owner_pid", kPid},
                                         {"started_at", 5},
                                         {"last_beat_at", 6},
                                         {"ended_at", kStart + 1000},
                                         {"last_error", std::string(kStreamInterrupted)},
                                         {"updated_at", kStart + 1000}}));
  EXPECT_EQ(Read("b1", "idle")["status"], "idle");
  EXPECT_EQ(*base::ReadFile(File("b2", "damaged")), damaged) << "a damaged file is left as it is";
  EXPECT_EQ(Read("b2", "wrongtype")["status"], "running") << "a file that does not decode is skipped";
  EXPECT_FALSE(fs::exists(File("b3", "nofile")));

  list_fails_ = true;
  states_.reconcilePersistedStreamStates("u1");  // logged, nothing else
  states_.reconcilePersistedStreamStates(" ");
}

// A turn's thread, its heartbeat and a replaced turn may write one session's file at once;
// a reader (the next start) must always find a whole record.
TEST_F(StreamStateTest, ConcurrentWritersNeverLeaveATornFile) {
  SessionStreamStates real(Layout());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      // Thread 1 writes an error of 2000 letters while a heartbeat writes none, so records differ
      // in length and a write in place could leave the tail of a longer one behind.
      std::string error(1000 * (t + 1), 'e');
      for (int i = 0; i < 20; ++i) {
        if (t == 0) real.heartbeatSessionStream("b1", "s1", "stream-a");
        if (t == 1) real.markSessionStreamEnded("b1", "s1", "stream-b", true, error);
        if (t == 2) real.reconcilePersistedStreamStates("u1");
      }
    });
  }
  // Reads without any lock, as another process would. A missing file is passed over because the
  // reader may run before the first write.
  std::thread reader([&] {
    while (!stop) {
      auto text = base::ReadFile(File("b1", "s1"));
      if (text) {
        EXPECT_TRUE(base::ParseJson(*text)) << *text;
      }
    }
  });
  // The writers finish before stop is set, and stop is set before the reader is joined; the reader
  // loops until then, so joining it first would hang.
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_TRUE(Read().is_object());
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(File("b1", "s1").parent_path())) {
    leftovers.push_back(e.path().filename().string());
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{std::string(kStreamStateFileName)}) << "no temporary file left";
}

// The warm-up reconciles while turns stream: another instance's reconcile leaves the turn this
// process runs alone, and takes what no turn of it runs (a leftover, a turn dropped without
// its end mark).
TEST_F(StreamStateTest, AReconcileLeavesTheStreamsThisProcessRunsAlone) {
  // This leftover carries the same stream identifier as the live turn of s1. A stream is
  // recognised by its session as well, so the file is still cut off.
  Put("b1", "left", R"({"status":"running","bot_id":"b1","session_id":"left","stream_id":"stream-1","updated_at":1})");
  Context ctx = Context::Background();
  auto live = std::make_unique<SessionStreamBeat>(states_, timers_, ctx, "b1", "s1", "stream-1");
  auto dropped = std::make_unique<SessionStreamBeat>(states_, timers_, ctx, "b1", "s2", "stream-2");
  dropped.reset();  // no end mark: its file says running, though nothing runs it

  // A second instance can know of the live turn only if running streams are tracked across the
  // process and not per object. The process identifier cannot decide it: s1 and s2 both carry
  // kPid, and of these two just s2 is cut off.
  SessionStreamStates warmup(Layout(), clock_, kPid);
  std::vector<std::string> noted;
  std::vector<StreamCutOff> cut = warmup.reconcilePersistedStreamStates(
      "u1", [&](const StreamCutOff& c) { noted.push_back(c.bot_id + "/" + c.session_id); });
  std::sort(noted.begin(), noted.end());
  EXPECT_EQ(noted, (std::vector<std::string>{"b1/left", "b1/s2"}));
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_EQ(Read("b1", "s1")["status"], "running");
  EXPECT_EQ(Read("b1", "s2")["status"], "aborted");
  EXPECT_EQ(Read("b1", "left")["status"], "aborted");

  live->End(false, "");
  EXPECT_EQ(Read("b1", "s1")["status"], "idle");
  EXPECT_TRUE(warmup.reconcilePersistedStreamStates("u1").empty());
}

// A kill in the middle of a start's reconcile of many cut-off turns: each session's note is
// written before its state, so the next start finds the ones not yet marked still running and
// notes them; no session ends up marked aborted without its note.
TEST_F(StreamStateTest, AKillInTheMiddleOfAReconcileLosesNoNote) {
  const std::vector<std::string> sessions = {"s1", "s2", "s3", "s4"};
  for (const std::string& s : sessions) {
    Put("b1", s, R"({"status":"running","bot_id":"b1","session_id":")" + s + R"(","updated_at":1})");
  }
  // A note is a file beside the state, written once.
  auto noted = [&](const StreamCutOff& c) { return File(c.bot_id, c.session_id).parent_path() / "noted"; };
  // Checks before writing, because a session whose turn was noted but not yet marked aborted is
  // noted again at the next start.
  auto note_once = [&](const StreamCutOff& c) {
    if (!fs::exists(noted(c))) {
      ASSERT_TRUE(base::WriteFile(noted(c), "1"));
    }
  };
  // The child shares the folder but has its own copy of memory, so the parent's states_ knows
  // nothing of the first reconcile, as after a real restart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int calls = 0;
    states_.reconcilePersistedStreamStates("u1", [&](const StreamCutOff& c) {
      // The third call exits before its note is written, leaving two notes. _exit also skips
      // destructors, so the child does not tear down the fixture whose folder the parent goes on
      // using.
      if (++calls == 3) ::_exit(9);  // killed while working on the third session
      note_once(c);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 9 proves the third call was reached; with fewer calls the child ends with 0.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

  states_.reconcilePersistedStreamStates("u1", note_once);
  for (const std::string& s : sessions) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Read("b1", s)["status"], "aborted");
    EXPECT_TRUE(fs::exists(noted({"b1", s})));
  }
}

}  // namespace
}  // namespace kelvanto::stream
