/*
 * Tests log set-up and the listing, reading and clearing of log files against real files in a
 * temporary home. The fixture fixes the user and the clock, so the folder, the name of today's
 * file and the time stamps are known in advance. Tests then create failures by removing
 * "default.user" or by putting a folder or file where the other kind is expected. The level match
 * is a pure function and is tested without the fixture.
 */
#include "app/app_logs.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "config/paths.h"
#include "tests/support/local_time.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

namespace fs = std::filesystem;
using base::ManualClock;
using base::SysTime;
using kelvanto::testing::LocalTime;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Gives a marker for a file that cannot be read, so that a missing file and an empty one compare
// differently.
std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<missing>";
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
void Touch(const fs::path& p, std::string_view text = "") {
  Status s = base::WriteFile(p, text);
  ASSERT_TRUE(s) << s.error().text();
}

config::Config WithLevel(std::string level) {
  config::Config cfg;
  cfg.logging.level = std::move(level);
  return cfg;
}

// A temporary home with the current user "u1"; today is 2026-01-20 for the log files and
// the records' time stamps. Stderr is captured so tests can read the console output.
class AppLogsTest : public ::testing::Test {
 protected:
  // Noon in local time, so the local date is 2026-01-20 whatever the time zone of the machine.
  AppLogsTest() : clock_(LocalTime(2026, 1, 20, 12, 0, 0)) {
    log::Reset();
    log::SetClock(&clock_);
    Status set = config::SetDefaultUser("u1");
    EXPECT_TRUE(set) << set.error().text();
    logs_ = config::LogsPath("u1");
  }
  ~AppLogsTest() override {
    // The logger holds a pointer to clock_ and may hold the manager, so it is reset while both
    // exist. Only then is the manager's file closed.
    log::Reset();
    if (mgr_) mgr_->Close();
  }

  fs::path Today() const { return logs_ / "app-2026-01-20.log"; }

  TempHome home_;
  StderrCapture err_;
  ManualClock clock_;
  fs::path logs_;
  // Stays null in tests that set up no logging or keep a manager of their own, hence the check in
  // the destructor.
  std::shared_ptr<log::LogManager> mgr_;
};

TEST_F(AppLogsTest, SetupWritesToTodaysFileAtTheConfiguredLevel) {
  mgr_ = SetupLogging(WithLevel("debug"), &clock_);
  ASSERT_NE(mgr_, nullptr);
  EXPECT_EQ(mgr_->dir(), logs_);
  struct stat st{};
  ASSERT_EQ(::stat(logs_.c_str(), &st), 0);
  // Only the permission bits are compared: the folder is open to its owner and to nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  log::Debug().Str("k", "v").Msg("debug record");
  std::string stamp = base::FormatRFC3339Local(clock_.Now());
  // Compares the whole file, so the order of the fields counts too. The first record has two
  // "level" members: its own, info, and the configured one, debug. Both records carry the same
  // time because the manual clock stands still.
  EXPECT_EQ(Read(Today()),
            R"({"level":"info","dir":")" + logs_.string() + R"(","level":"debug","time":")" +
                stamp + R"(","message":"logging initialized with file output"})" "\n" +
                R"({"level":"debug","k":"v","time":")" + stamp + R"(","message":"debug record"})" "\n");
  // The console line goes to the error stream as well.
  EXPECT_NE(err_.Text().find("debug record"), std::string::npos);
}

TEST_F(AppLogsTest, ConfiguredLevelFiltersRecords) {
  struct Case {
    std::string level;
    log::Level want;
    bool init_record;  // the set-up record is at info
  };
  // Level names are read regardless of case and "WARNING" counts as warn; an unknown or empty name
  // falls back to info.
  const Case cases[] = {
      {"WARNING", log::Level::kWarn, false},
      {"error", log::Level::kError, false},
      {"verbose", log::Level::kInfo, true},
      {"", log::Level::kInfo, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + c.level);
    // The cases share one home and set-up appends to an existing file, so records of the previous
    // case would otherwise still be there.
    fs::remove(Today());
    log::Reset();
    log::SetClock(&clock_);
    auto mgr = SetupLogging(WithLevel(c.level), &clock_);
    ASSERT_NE(mgr, nullptr);
    EXPECT_EQ(log::MinLevel(), c.want);
    log::Debug().Msg("a debug");
    log::Info().Msg("an info");
    log::Warn().Msg("a warn");
    log::Error().Msg("an error");
    mgr->Close();

    std::string text = Read(Today());
    EXPECT_EQ(text.find("logging initialized") != std::string::npos, c.init_record) << text;
    // Absent in all four cases, since the lowest level among them is info.
    EXPECT_EQ(text.find("a debug"), std::string::npos) << text;
    // The comparison relies on the levels being ordered by severity, with debug lowest.
    EXPECT_EQ(text.find("an info") != std::string::npos, c.want <= log::Level::kInfo) << text;
    EXPECT_EQ(text.find("a warn") != std::string::npos, c.want <= log::Level::kWarn) << text;
    EXPECT_NE(text.find("an error"), std::string::npos) << text;
  }
}

TEST_F(AppLogsTest, SetupRemovesOnlyOldDatedFiles) {
  ASSERT_TRUE(base::MkdirAll(logs_));
  Touch(logs_ / "app-2025-12-21.log");  // 30 days old
  // Together with the next file this puts the limit between 6 and 8 days without fixing the exact
  // day.
  Touch(logs_ / "app-2026-01-12.log");  // 8 days old
  Touch(logs_ / "app-2026-01-14.log");  // 6 days old
  Touch(logs_ / "app-2026-01-20.log", "earlier today\n");
  Touch(logs_ / "app-notadate.log");
  Touch(logs_ / "other-2025-01-01.log");
  // A folder with an old, matching name must survive, since the clean-up is for files.
  ASSERT_TRUE(base::MkdirAll(logs_ / "app-2025-01-01.log"));

  mgr_ = SetupLogging(WithLevel("info"), &clock_);
  ASSERT_NE(mgr_, nullptr);

  EXPECT_FALSE(fs::exists(logs_ / "app-2025-12-21.log"));
  EXPECT_FALSE(fs::exists(logs_ / "app-2026-01-12.log"));
  EXPECT_TRUE(fs::exists(logs_ / "app-2026-01-14.log"));
  EXPECT_TRUE(fs::exists(logs_ / "app-notadate.log"));
  EXPECT_TRUE(fs::exists(logs_ / "other-2025-01-01.log"));
  EXPECT_TRUE(fs::is_directory(logs_ / "app-2025-01-01.log"));
  // Today's file is appended to, not replaced.
  EXPECT_TRUE(Read(Today()).starts_with("earlier today\n"));
}

TEST_F(AppLogsTest, SetupFailuresWarnAndKeepStderrOnly) {
  struct Case {
    std::string name;
    // Runs after the user has been set and before the error stream is captured, so that the first
    // captured line is the warning from set-up.
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"no current user",
       [] { fs::remove(config::BaseDir() / "default.user"); },
       "cannot determine user UUID for log file; logging to stderr only"},
      {"user folder is a file",
       [] {
         // With a file in place of the user's folder, the logs folder below it cannot be created.
         fs::remove_all(config::UserDir("u1"));
         Touch(config::UserDir("u1"), "x");
       },
       "cannot create logs directory; logging to stderr only"},
      {"today's file is a folder",
       [] { ASSERT_TRUE(base::MkdirAll(config::LogsPath("u1") / "app-2026-01-20.log")); },
       "cannot open log file; logging to stderr only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's home for one round, so the damage done by one case does not reach the
    // next.
    TempHome home;  // a fresh home per case
    log::Reset();
    log::SetClock(&clock_);
    ASSERT_TRUE(config::SetDefaultUser("u1"));
    c.prepare();
    StderrCapture err;
    // Asks for "error", yet the debug record below must still appear: a failed set-up must not
    // apply the configured level.
    EXPECT_EQ(SetupLogging(WithLevel("error"), &clock_), nullptr);
    log::Debug().Msg("still json");
    std::vector<std::string> lines = base::Split(err.Stop(), "\n");
    // Stops the test here if there are too few lines, since the two lines below are accessed by
    // index.
    ASSERT_GE(lines.size(), 2u);
    auto warning = base::ParseJson(lines[0]);
    ASSERT_TRUE(warning) << lines[0];
    EXPECT_EQ((*warning)["level"], "warn");
    EXPECT_EQ((*warning)["message"], c.message);
    // Not set up: all levels still pass and records stay JSON lines on stderr.
    EXPECT_EQ(log::MinLevel(), log::Level::kDebug);
    EXPECT_TRUE(lines[1].starts_with(R"({"level":"debug","time":)")) << lines[1];
  }
}

TEST_F(AppLogsTest, LogDatesListsDatedFilesInOrder) {
  EXPECT_TRUE(LogDates().empty()) << "no logs folder yet";
  ASSERT_TRUE(base::MkdirAll(logs_));
  // Three names are valid and given out of order. The others fail for different reasons: no date,
  // month 13, another prefix, and a further suffix.
  for (const char* name : {"app-2026-01-03.log", "app-2025-12-31.log", "app-2026-01-01.log",
                           "app-notadate.log", "app-2026-13-01.log", "other-2026-01-04.log",
                           "app-2026-01-05.log.bak"}) {
    Touch(logs_ / name);
  }
  // A folder with a valid name; if it were listed, its date would stand between the last two
  // expected ones.
  ASSERT_TRUE(base::MkdirAll(logs_ / "app-2026-01-02.log"));
  EXPECT_EQ(LogDates(), (std::vector<std::string>{"2025-12-31", "2026-01-01", "2026-01-03"}));
  EXPECT_EQ(GetLogPath(), logs_.string());

  // The folder and its files are still there, so the empty results come from the missing user
  // alone.
  fs::remove(config::BaseDir() / "default.user");
  EXPECT_TRUE(LogDates().empty());
  EXPECT_EQ(GetLogPath(), "");
}

class GetLogsTest : public AppLogsTest {
 protected:
  // 600 lines cycling through the four levels; line i carries "n":i.
  void WriteSixHundred() {
    const char* levels[] = {"info", "warn", "debug", "error"};
    std::string text;
    for (int i = 0; i < 600; ++i) {
      text += fmt::format(R"({{"level":"{}","n":{},"message":"m"}})" "\n", levels[i % 4], i);
    }
    ASSERT_TRUE(base::MkdirAll(logs_));
    Touch(logs_ / "app-2026-01-10.log", text);
  }
  std::vector<std::string> Get(std::string_view date, int64_t limit, std::string_view level) {
    Result<std::string> r = GetLogs(date, limit, level, &clock_);
    EXPECT_TRUE(r) << r.error().text();
    if (!r || r->empty()) return {};
    // The text must not end in a line feed, or the split below would add an empty last entry and
    // the counts would be one too high.
    EXPECT_FALSE(r->ends_with("\n"));
    return base::Split(*r, "\n");
  }
};

TEST_F(GetLogsTest, LimitAndLevelFilter) {
  WriteSixHundred();
  std::vector<std::string> last = Get("2026-01-10", 0, "");
  ASSERT_EQ(last.size(), 500u);
  EXPECT_NE(last.front().find(R"("n":100,)"), std::string::npos) << last.front();
  EXPECT_NE(last.back().find(R"("n":599,)"), std::string::npos) << last.back();

  EXPECT_EQ(Get("2026-01-10", -5, "").size(), 500u);
  std::vector<std::string> three = Get("2026-01-10", 3, "");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NE(three[0].find(R"("n":597,)"), std::string::npos);

  // All 150 matches are returned although they are spread over the 600 lines: the limit of 500
  // counts matches only.
  std::vector<std::string> infos = Get("2026-01-10", 0, "info");
  EXPECT_EQ(infos.size(), 150u);
  for (const std::string& line : infos) EXPECT_NE(line.find(R"("level":"info")"), std::string::npos);
  // The level is upper-cased before matching, and "WARNING" also finds lines written as "warn".
  std::vector<std::string> warns = Get("2026-01-10", 0, "Warning");
  EXPECT_EQ(warns.size(), 150u);
  for (const std::string& line : warns) EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos);

  // Any other level text filters nothing.
  EXPECT_EQ(Get("2026-01-10", 1000, "verbose").size(), 600u);
}

TEST_F(GetLogsTest, MissingFileOrUserReadsAsEmpty) {
  Result<std::string> missing = GetLogs("2026-01-11", 0, "", &clock_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");

  WriteSixHundred();
  // The file exists now, so the empty text below is due to the missing user and not to a missing
  // file.
  fs::remove(config::BaseDir() / "default.user");
  Result<std::string> no_user = GetLogs("2026-01-10", 0, "", &clock_);
  ASSERT_TRUE(no_user);
  EXPECT_EQ(*no_user, "");
}

TEST_F(GetLogsTest, EmptyDateReadsToday) {
  ASSERT_TRUE(base::MkdirAll(logs_));
  // The first line ends in a carriage return and a line feed, and both must be gone from the
  // result.
  Touch(Today(), "a\r\nb\n");
  EXPECT_EQ(Get("", 0, ""), (std::vector<std::string>{"a", "b"}));
}

TEST_F(GetLogsTest, DateMustBeACalendarDate) {
  ASSERT_TRUE(base::MkdirAll(logs_));
  // This is the file that the date "." would lead to: "app-" plus "." plus ".log". Without the
  // date check its text would be returned, so the refusal does not merely look like a missing
  // file.
  Touch(logs_ / "app-..log", "outside\n");
  // Besides path tricks the list holds dates of the wrong shape, a day that does not exist, a
  // trailing space, and years that are well formed but still refused.
  for (std::string_view date : {"../x", ".", "2026-1-5", "2026-02-30", "/etc/passwd",
                                "2026-01-10/../../x", "2026-01-10 ", "2426-10-01", "0001-01-01"}) {
    Result<std::string> r = GetLogs(date, 0, "", &clock_);
    ASSERT_FALSE(r) << date;
    EXPECT_TRUE(is(r.error(), ErrorKind::kInvalid)) << date;
    EXPECT_EQ(r.error().text(), "invalid log date " + base::Quote(date) + ": want YYYY-MM-DD");
  }
  // Spells the message out in full, so the quoting is checked without using base::Quote for the
  // expected text.
  Result<std::string> r = GetLogs("../x", 0, "", &clock_);
  EXPECT_EQ(r.error().text(), R"(invalid log date "../x": want YYYY-MM-DD)");
}

TEST_F(GetLogsTest, OverlongLineEndsReading) {
  ASSERT_TRUE(base::MkdirAll(logs_));
  // Exactly 262144 bytes, the longest line that is still read. The line of x's is one byte longer:
  // it is dropped and "after", which follows it, is never reached.
  std::string at_limit(256 * 1024, 'y');
  Touch(logs_ / "app-2026-01-09.log",
        "first\n" + at_limit + "\nsecond\n" + std::string(256 * 1024 + 1, 'x') + "\nafter\n");
  std::vector<std::string> lines = Get("2026-01-09", 0, "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], at_limit);
  EXPECT_EQ(lines[2], "second");
}

TEST_F(AppLogsTest, ClearLogsEmptiesTodaysFileAndLoggingGoesOn) {
  mgr_ = SetupLogging(WithLevel("info"), &clock_);
  ASSERT_NE(mgr_, nullptr);
  log::Info().Msg("before clear");
  Touch(logs_ / "app-2026-01-15.log", "old\n");
  Touch(logs_ / "app-notadate.log");
  Touch(logs_ / "notes.txt");
  ASSERT_TRUE(base::MkdirAll(logs_ / "app-2026-01-01.log"));

  ASSERT_TRUE(ClearLogs(mgr_.get()));
  // Empty and not "<missing>": today's file was deleted and then created again by the manager.
  EXPECT_EQ(Read(Today()), "");
  EXPECT_FALSE(fs::exists(logs_ / "app-2026-01-15.log"));
  // Clearing goes by the name pattern and does not check the date, so this file goes although
  // LogDates would not list it.
  EXPECT_FALSE(fs::exists(logs_ / "app-notadate.log"));
  EXPECT_TRUE(fs::exists(logs_ / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(logs_ / "app-2026-01-01.log"));

  // Shows that the logger writes to the reopened file and needs no new set-up.
  log::Info().Msg("after clear");
  std::string text = Read(Today());
  EXPECT_EQ(base::Split(text, "\n").size(), 2u) << text;  // one line and the final ""
  EXPECT_NE(text.find("after clear"), std::string::npos) << text;
  EXPECT_EQ(LogDates(), (std::vector<std::string>{"2026-01-20"}));
}

TEST_F(AppLogsTest, ClearLogsWithoutManagerOrFolder) {
  // No set-up has run, so the logs folder does not exist. Unlike the reading functions, clearing
  // reports this.
  Status dir_missing = ClearLogs(nullptr);
  ASSERT_FALSE(dir_missing);
  EXPECT_EQ(dir_missing.error().text(), "open " + logs_.string() + ": no such file or directory");

  ASSERT_TRUE(base::MkdirAll(logs_));
  Touch(Today(), "x\n");
  ASSERT_TRUE(ClearLogs(nullptr));
  EXPECT_FALSE(fs::exists(Today())) << "no manager: nothing reopens the file";

  // The folder exists by now, so this failure comes from looking up the user.
  fs::remove(config::BaseDir() / "default.user");
  EXPECT_FALSE(ClearLogs(nullptr));
}

TEST(MatchLogLevel, SubstringOfTheLevelMember) {
  struct Case {
    std::string_view line;
    std::string_view level;
    bool want;
  };
  // The level names are given in upper case because the function does not convert them; GetLogs
  // does that before calling it.
  const Case cases[] = {
      {R"({"level":"info","m":1})", "INFO", true},
      {R"({"level":"warn"})", "INFO", false},
      {R"({"level":"warn"})", "WARN", true},
      {R"({"level":"warning"})", "WARN", true},
      {R"({"level":"warn"})", "WARNING", true},
      {R"({"level":"debug"})", "DEBUG", true},
      {R"({"level":"error"})", "ERROR", true},
      {R"({"level":"error"})", "DEBUG", false},
      {R"({"level": "info"})", "INFO", false},  // plain substring test, no JSON parsing
      {"not json", "TRACE", true},
      {"not json", "info", true},  // only upper-cased names filter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchLogLevel(c.line, c.level), c.want) << c.line << " / " << c.level;
  }
}

}  // namespace
}  // namespace kelvanto::app
