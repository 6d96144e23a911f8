/*
 * Checks that records go to stderr as JSON until a sink is installed, and from then on as a
 * coloured console line on stderr plus a JSON line to the sink. Most tests use a fixture whose
 * manual clock fixes the time, so whole lines can be compared as text. Sink, minimum level and
 * clock are shared by the whole process, so the fixture resets them around each test. Console
 * checks start a capture, log, then read what Stop() returns. LogManager is driven both directly
 * and as the installed sink, on files in a temporary folder.
 */
#include "base/log.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ignore.h"
#include "base/json.h"
#include "base/log_file.h"
#include "base/text.h"
#include "tests/support/local_time.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"

namespace kelvanto::log {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::ManualClock;
using base::SysTime;
using testing::LocalTime;
using testing::StderrCapture;
using testing::TempDir;

// The console line without its colour sequences.
std::string StripColours(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // In "\x1b[32mINF" i goes from 0 to 2, stops at the 'm' at 4, and the loop's own ++i moves
      // on to the 'I'. A sequence without an 'm' drops the rest of the text.
      i += 2;
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines = base::Split(text, "\n");
  // Text ending in a line feed splits into one empty last piece, which is no line. Just that one
  // goes, so blank lines in the middle still count.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Records every line it is given; fails on request.
class RecordingSink : public Sink {
 public:
  Status Write(std::string_view line) override {
    // The line is kept before the failure is returned, so the tests can count the attempts that
    // failed too.
    lines.emplace_back(line);
    if (fail) return Err("disk full");
    return Ok();
  }
  std::vector<std::string> lines;
  bool fail = false;
};

class LogTest : public ::testing::Test {
 protected:
  LogTest() : clock_(LocalTime(2026, 1, 15, 10, 20, 30)) {
    // Clears what an earlier test may have left, and comes before SetClock so that the manual
    // clock is the one in force.
    Reset();
    SetClock(&clock_);
  }
  // The body runs before clock_ is destroyed, which matters because the logger was given its
  // address.
  ~LogTest() override { Reset(); }

  // Built from the clock at the time of the call, since the local offset in the text depends on
  // the machine's time zone.
  std::string Stamp() const { return base::FormatRFC3339Local(clock_.Now()); }

  ManualClock clock_;
};

TEST_F(LogTest, JsonLineBeforeSetUpKeepsKeyOrderAndTypes) {
  StderrCapture err;
  // The error type needs its namespace here: plain Error is the function in this namespace that
  // begins a record.
  Warn().Str("ref", "secret://x").Int("n", 42).Err(kelvanto::Error("boom")).Msg("read failed");
  // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
  // \xff escape.
  Debug().Dur("took", 1500).Dur("avg", 2.5).Bool("ok", true).Str("bad", "a\xff" "b").Msg("");
  Info().Any("list", Json::array({1, "two"})).Msg("with \"quotes\"");

  std::vector<std::string> lines = Lines(err.Stop());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"level":"warn","ref":"secret://x","n":42,"error":"boom","time":")" +
                          Stamp() + R"(","message":"read failed"})");
  // An empty message is left out; whole milliseconds stay integers; bad UTF-8 is replaced.
  EXPECT_EQ(lines[1], R"({"level":"debug","took":1500,"avg":2.5,"ok":true,"bad":"a)"
                      "\xEF\xBF\xBD"
                      R"(b","time":")" + Stamp() + R"("})");
  EXPECT_EQ(lines[2], R"({"level":"info","list":[1,"two"],"time":")" + Stamp() +
                          R"(","message":"with \"quotes\""})");
}

TEST_F(LogTest, ParseLevel) {
  struct Case {
    std::string_view text;
    Level want;
  };
  // Case is ignored and "warning" is a second name for warn. Whatever is not recognised gives
  // info, including " debug", as blanks are not trimmed.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"warn", Level::kWarn},
      {"WARNING", Level::kWarn}, {"Error", Level::kError}, {"info", Level::kInfo},
      {"", Level::kInfo},        {"verbose", Level::kInfo}, {" debug", Level::kInfo},
      {"trace", Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << "level " << c.text;
}

TEST_F(LogTest, MinimumLevelDropsLowerRecords) {
  StderrCapture err;
  SetMinLevel(Level::kWarn);
  EXPECT_EQ(MinLevel(), Level::kWarn);
  EXPECT_FALSE(Enabled(Level::kInfo));
  Debug().Msg("dropped debug");
  Info().Str("k", "v").Msg("dropped info");
  Warn().Msg("kept warn");
  Error().Msg("kept error");
  // The false argument alone silences this record: its level, error, would pass the minimum.
  Event(Level::kError, false).Str("k", "v").Msg("disabled event");

  std::string text = err.Stop();
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_EQ(text.find("disabled"), std::string::npos) << text;
  EXPECT_NE(text.find("kept warn"), std::string::npos) << text;
  EXPECT_NE(text.find("kept error"), std::string::npos) << text;
}

TEST_F(LogTest, InstalledWritesConsoleLineAndJsonToSink) {
  auto sink = std::make_shared<RecordingSink>();
  StderrCapture err;
  Install(sink);
  // On the console a value with a blank or '=' is quoted, while the path and the number stand
  // bare. The JSON line keeps the order of the calls.
  Info().Str("dir", "/tmp/logs").Str("note", "a b").Int("n", 3).Err(kelvanto::Error("x=y"))
      .Msg("logging initialized");
  // Without a message the console line ends right after the level, with no trailing blank.
  Error().Msg("");

  std::string console = err.Stop();
  // Has to look at the raw text, since the colours are stripped for the comparisons below.
  EXPECT_NE(console.find("\x1b["), std::string::npos) << "console line has colours";
  std::vector<std::string> lines = Lines(StripColours(console));
  ASSERT_EQ(lines.size(), 2u) << console;
  EXPECT_EQ(lines[0], R"(10:20:30 INF logging initialized dir=/tmp/logs note="a b" n=3 error="x=y")");
  EXPECT_EQ(lines[1], "10:20:30 ERR");

  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], R"({"level":"info","dir":"/tmp/logs","note":"a b","n":3,)"
                            R"("error":"x=y","time":")" + Stamp() +
                                R"(","message":"logging initialized"})" "\n");
}

TEST_F(LogTest, FailingSinkKeepsConsoleAndLaterRecords) {
  auto sink = std::make_shared<RecordingSink>();
  sink->fail = true;
  StderrCapture err;
  Install(sink);
  Warn().Msg("first");
  Warn().Msg("second");

  std::vector<std::string> lines = Lines(StripColours(err.Stop()));
  // Two records give two lines each: the console line, then the notice that the sink failed.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "10:20:30 WRN first");
  EXPECT_EQ(lines[1], "log: cannot write record: disk full");
  EXPECT_EQ(lines[2], "10:20:30 WRN second");
  // The second record still reached the sink, so one failure does not uninstall it.
  EXPECT_EQ(sink->lines.size(), 2u);
}

TEST_F(LogTest, ResetGoesBackToJsonOnStderr) {
  auto sink = std::make_shared<RecordingSink>();
  Install(sink);
  SetMinLevel(Level::kError);
  Reset();
  // Stamp() reads clock_, so the logger must be using it again for the expected time to match.
  SetClock(&clock_);
  StderrCapture err;
  // A debug record also shows that the minimum level set to error above is gone.
  Debug().Msg("after reset");
  EXPECT_EQ(err.Stop(), R"({"level":"debug","time":")" + Stamp() + R"(","message":"after reset"})" "\n");
  EXPECT_TRUE(sink->lines.empty());
}

TEST(LogFileName, DateBetweenPrefixAndSuffix) {
  EXPECT_EQ(LogFileName("2026-01-15"), "app-2026-01-15.log");
  EXPECT_EQ(LogFileDate("app-2026-01-15.log"), "2026-01-15");
  // The text between prefix and suffix is returned as it stands; nothing checks that it is a date.
  EXPECT_EQ(LogFileDate("app-notadate.log"), "notadate");
  // Prefix and suffix both match with nothing between them, which gives an empty date and not
  // nullopt.
  EXPECT_EQ(LogFileDate("app-.log"), "");
  EXPECT_EQ(LogFileDate("app.log"), std::nullopt);
  EXPECT_EQ(LogFileDate("app-2026-01-15.txt"), std::nullopt);
  EXPECT_EQ(LogFileDate("x-app-2026-01-15.log"), std::nullopt);
}

std::string ReadAll(const fs::path& p) {
  auto r = base::ReadFile(p);
  // A text no test expects, so a file that cannot be read shows up by name in the failure output.
  return r ? *r : "<missing>";
}

TEST_F(LogTest, RecordAfterMidnightLandsInNewDaysFile) {
  TempDir dir;
  clock_.Set(LocalTime(2026, 1, 15, 23, 59, 59));
  auto mgr = std::make_shared<LogManager>(dir.path(), &clock_);
  // Opens the file for the clock's current date, before the first record is written.
  ASSERT_TRUE(mgr->rotate());
  EXPECT_EQ(mgr->curDate(), "2026-01-15");
  StderrCapture err;
  Install(mgr);

  Info().Int("seq", 1).Msg("before midnight");
  // 23:59:59 plus two seconds is 00:00:01 on the 16th. Nobody calls rotate() again: the next write
  // has to notice the new date itself.
  clock_.Advance(std::chrono::seconds(2));
  Info().Int("seq", 2).Msg("after midnight");
  err.Stop();

  std::string day1 = ReadAll(dir.path() / "app-2026-01-15.log");
  std::string day2 = ReadAll(dir.path() / "app-2026-01-16.log");
  // "<missing>" would count as one line too, so it is the text check after it that proves the file
  // was written.
  EXPECT_EQ(Lines(day1).size(), 1u);
  EXPECT_NE(day1.find("before midnight"), std::string::npos) << day1;
  EXPECT_EQ(Lines(day2).size(), 1u);
  EXPECT_NE(day2.find("after midnight"), std::string::npos) << day2;
  EXPECT_EQ(mgr->curDate(), "2026-01-16");

  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "app-2026-01-16.log").c_str(), &st), 0);
  // The mask leaves the permission bits without the file type: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, ClosedOrUnopenableFileFailsWritesUntilTheDateChanges) {
  TempDir dir;
  LogManager mgr(dir.path(), &clock_);
  ASSERT_TRUE(mgr.rotate());
  ASSERT_TRUE(mgr.Write("one\n"));
  mgr.Close();
  // The date is still the same, so the write does not reopen the file but reports the error.
  Status closed = mgr.Write("lost\n");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "log file not open");

  // Next day the file reopens by itself; appending keeps what was there.
  clock_.Advance(std::chrono::hours(24));
  ASSERT_TRUE(mgr.Write("two\n"));
  EXPECT_EQ(ReadAll(dir.path() / LogFileName(base::LocalDate(clock_.Now()))), "two\n");
  // The date has not changed, so this opens the same file a second time; "two" must survive it.
  ASSERT_TRUE(mgr.rotate());
  ASSERT_TRUE(mgr.Write("three\n"));
  EXPECT_EQ(ReadAll(dir.path() / LogFileName(base::LocalDate(clock_.Now()))), "two\nthree\n");

  // A folder that cannot hold files: the switch fails and leaves no file open.
  ASSERT_TRUE(base::WriteFile(dir.path() / "plain", "x"));
  LogManager broken(dir.path() / "plain", &clock_);
  Status opened = broken.rotate();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text().find("plain/app-"), std::string::npos) << opened.error().text();
  // The failed switch is not tried again on the same date, so the write finds no open file.
  Status write = broken.Write("x\n");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "log file not open");
}

TEST_F(LogTest, ConcurrentRecordsStayWholeLines) {
  TempDir dir;
  auto mgr = std::make_shared<LogManager>(dir.path(), &clock_);
  ASSERT_TRUE(mgr->rotate());
  StderrCapture err;
  Install(mgr);

  constexpr int kThreads = 6;
  constexpr int kRecords = 300;
  const std::string payload(2000, 'p');  // long lines make torn writes likely if unguarded
  {
    // The block ends by destroying the vector, which joins the threads. All records are therefore
    // written before the capture stops and the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it; payload can be a reference because it
      // outlives the threads.
      threads.emplace_back([t, &payload] {
        for (int i = 0; i < kRecords; ++i) {
          Info().Int("thread", t).Int("seq", i).Str("payload", payload).Msg("worker record");
        }
      });
    }
  }
  std::string console = StripColours(err.Stop());

  std::vector<std::string> lines = Lines(ReadAll(dir.path() / LogFileName(mgr->curDate())));
  // 6 threads with 300 records each make 1800 lines; a lost or broken record would change the
  // count or fail to parse below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  // The sequence number expected next from each thread. Threads may interleave freely, so order is
  // checked per thread only.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    auto j = base::ParseJson(line);
    ASSERT_TRUE(j) << line.substr(0, 200);
    int t = (*j)["thread"].get<int>();
    // Each thread's records arrive in its own order.
    EXPECT_EQ((*j)["seq"].get<int>(), next[t]++);
    EXPECT_EQ((*j)["payload"], payload);
  }
  std::vector<std::string> console_lines = Lines(console);
  ASSERT_EQ(console_lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string& line : console_lines) {
    // The clock stands still during the test, so each line starts with the same time.
    ASSERT_TRUE(line.starts_with("10:20:30 INF worker record thread=")) << line.substr(0, 80);
    ASSERT_TRUE(line.ends_with(" payload=" + payload)) << line.substr(0, 80);
  }
}

TEST_F(LogTest, IgnoredErrorsAreLoggedWithTheReason) {
  auto sink = std::make_shared<RecordingSink>();
  Install(sink);
  // Set explicitly because the expected error is logged at debug level and must not be filtered
  // out.
  SetMinLevel(Level::kDebug);
  base::IgnoreError(Status(Ok()), "never logged");
  base::IgnoreError(Result<int>(Err("disk full")), "cache write failed; the next read rebuilds it");
  base::IgnoreExpectedError(Status(Err("no such process")), "signal to an exited process failed");
  // Three calls but two records: the Ok status logs nothing.
  ASSERT_EQ(sink->lines.size(), 2u);
  auto warn = base::ParseJson(sink->lines[0]);
  auto debug = base::ParseJson(sink->lines[1]);
  ASSERT_TRUE(warn && debug);
  EXPECT_EQ((*warn)["level"], "warn");
  EXPECT_EQ((*warn)["error"], "disk full");
  EXPECT_EQ((*warn)["message"], "cache write failed; the next read rebuilds it");
  EXPECT_EQ((*debug)["level"], "debug");
  EXPECT_EQ((*debug)["message"], "signal to an exited process failed");
}

}  // namespace
}  // namespace kelvanto::log
