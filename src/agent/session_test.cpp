/*
 * Checks the session rules that depend on message content, settings and time: recognising control
 * messages, finding the last answer, clamping settings, capping the history and resetting it.
 * Session tests build an agent on a manual clock, seed a history and move the clock by hand, so
 * boundaries are tested to the second without waiting. Seeding stamps the session with the clock's
 * current time, which is why the clock has to be set before a session is created.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_test_fixture.h"
#include "base/json.h"

namespace kelvanto::agent {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::kZoneHours;
using testing::LocalTime;
using testing::Msg;
using testing::TestAgent;
using testing::TestConfig;

// The role and the marker are matched with exact letter case, leading whitespace is ignored, and
// no closing bracket is needed. A marker later in the text does not count.
TEST(ControlMessage, RecognisedOnlyAsUserTextStartingWithSystemMarker) {
  struct Case {
    const char* role;
    const char* content;
    bool control;
  } cases[] = {
      {"user", "[system: reminder]", true},
      {"user", " \n\t[system:x", true},
      {"user", "[system:", true},
      {"user", "[System: x]", false},
      {"user", "please [system: x]", false},
      {"assistant", "[system: x]", false},
      {"User", "[system: x]", false},
      {"tool", "[system: x]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isInternalControlMessage(Msg(c.role, c.content)), c.control) << c.role << " " << c.content;
  }
}

class SessionTest : public ::testing::Test {
 protected:
  // Each call builds a new agent, so the fixed key "k" gives a new session with the given settings
  // instead of an earlier one. The fixture then no longer holds the previous agent. An empty
  // history leaves LastActive unset.
  std::shared_ptr<Session> NewSession(SessionSettings settings, std::vector<models::Message> history = {}) {
    agent_ = TestAgent(clock_, TestConfig(std::move(settings)));
    return agent_->GetOrCreateSessionWithContext("k", "", nullptr, history);
  }
  // Flattens each message to "role:content", so that a whole history can be compared in one
  // expectation.
  std::vector<std::string> Contents(const Session& s) {
    std::vector<std::string> out;
    for (const auto& m : s.Messages()) out.push_back(m.Role + ":" + m.Content);
    return out;
  }

  // Declared before the agent built on it, so it is destroyed after the agent.
  base::ManualClock clock_{LocalTime(2026, 3, 15, 10, 0, 0, kZoneHours)};
  std::shared_ptr<Agent> agent_;
};

TEST_F(SessionTest, LastAssistantContentSkipsToolOnlyAnswers) {
  // Whitespace beside a tool call trims to nothing, so the search must go past this newest
  // assistant message to the older one.
  models::Message calls = Msg("assistant", " \n ");
  calls.ToolCalls.push_back(models::ToolCall{"c1", "system_run", Json::object()});
  auto s = NewSession(DefaultSessionSettings(),
                      {Msg("user", "q"), Msg("assistant", "  first answer\n"), Msg("user", "q2"), calls,
                       Msg("tool", "result")});
  EXPECT_EQ(s->lastAssistantContent(), "  first answer\n") << "returned untrimmed";
  EXPECT_EQ(NewSession(DefaultSessionSettings(), {Msg("user", "q")})->lastAssistantContent(), "");
}

TEST(EffectiveSettings, ValuesOutOfRangeTakeTheBuiltInOnes) {
  SessionSettings zero;  // a file that gives 0 everywhere
  // Comparing the whole record also catches a field that was changed by mistake. Only the five
  // fields overridden below may differ from the built-in values.
  SessionSettings eff = EffectiveSessionSettings(zero);
  SessionSettings want = DefaultSessionSettings();
  want.ResetMode = "";       // no default: no reset
  want.MaxMessages = 0;      // no default: no cap
  want.CompactAuto = false;  // no default
  want.ResetAtHour = 0;      // 0 is a valid hour
  want.MaxContinuations = 0; // 0 stays and means no continuation
  EXPECT_EQ(eff, want);

  struct Case {
    const char* label;
    void (*set)(SessionSettings&);
    // A pointer to member lets one loop read whichever field the case is about.
    int64_t SessionSettings::*field;
    int64_t want;
  } cases[] = {
      {"hour 24", [](SessionSettings& s) { s.ResetAtHour = 24; }, &SessionSettings::ResetAtHour, 4},
      {"hour -1", [](SessionSettings& s) { s.ResetAtHour = -1; }, &SessionSettings::ResetAtHour, 4},
      {"hour 23", [](SessionSettings& s) { s.ResetAtHour = 23; }, &SessionSettings::ResetAtHour, 23},
      {"iterations 0", [](SessionSettings& s) { s.MaxIterations = 0; }, &SessionSettings::MaxIterations, 10},
      {"iterations -5", [](SessionSettings& s) { s.MaxIterations = -5; }, &SessionSettings::MaxIterations, 10},
      {"iterations 100", [](SessionSettings& s) { s.MaxIterations = 100; }, &SessionSettings::MaxIterations, 30},
      {"iterations 30", [](SessionSettings& s) { s.MaxIterations = 30; }, &SessionSettings::MaxIterations, 30},
      {"iterations 1", [](SessionSettings& s) { s.MaxIterations = 1; }, &SessionSettings::MaxIterations, 1},
      {"continuations -1", [](SessionSettings& s) { s.MaxContinuations = -1; }, &SessionSettings::MaxContinuations, 3},
      {"continuations 7", [](SessionSettings& s) { s.MaxContinuations = 7; }, &SessionSettings::MaxContinuations, 7},
      {"idle -3", [](SessionSettings& s) { s.IdleMinutes = -3; }, &SessionSettings::IdleMinutes, 120},
      {"idle 1", [](SessionSettings& s) { s.IdleMinutes = 1; }, &SessionSettings::IdleMinutes, 1},
      {"turn tokens from file", [](SessionSettings& s) { s.MaxTurnTokens = 500000; }, &SessionSettings::MaxTurnTokens, 500000},
      {"tool chars -1", [](SessionSettings& s) { s.MaxToolResultChars = -1; }, &SessionSettings::MaxToolResultChars, 4000},
      {"max messages -1 kept", [](SessionSettings& s) { s.MaxMessages = -1; }, &SessionSettings::MaxMessages, -1},
  };
  for (const Case& c : cases) {
    // Starting from valid defaults leaves the case's own field as the only one that can be out of
    // range.
    SessionSettings s = DefaultSessionSettings();
    c.set(s);
    EXPECT_EQ(EffectiveSessionSettings(s).*(c.field), c.want) << c.label;
  }
}

TEST_F(SessionTest, MessageCapKeepsTheNewestAndNeverStartsWithAToolResult) {
  SessionSettings settings = DefaultSessionSettings();
  settings.MaxMessages = 3;
  models::Message call = Msg("assistant", "");
  call.ToolCalls.push_back(models::ToolCall{"c1", "system_run", Json::object()});
  // With a cap of 3 the newest three are r1, r2 and the answer. Both results have lost the call
  // before them, so they go too and one message remains.
  auto s = NewSession(settings, {Msg("user", "q"), call, Msg("tool", "r1"), Msg("tool", "r2"), Msg("assistant", "a")});
  s->enforceMaxMessages();
  EXPECT_EQ(Contents(*s), std::vector<std::string>{"assistant:a"});

  // Two messages are under the cap of 3, so even a leading tool result stays: the front is trimmed
  // only when the cap has cut something.
  auto under = NewSession(settings, {Msg("tool", "orphan"), Msg("user", "q")});
  under->enforceMaxMessages();
  EXPECT_EQ(under->MessageCount(), 2u) << "within the cap nothing is touched";

  // Zero switches the cap off; it does not mean "keep nothing".
  settings.MaxMessages = 0;
  auto uncapped = NewSession(settings, std::vector<models::Message>(5, Msg("user", "q")));
  uncapped->enforceMaxMessages();
  EXPECT_EQ(uncapped->MessageCount(), 5u);
}

struct IdleCase {
  const char* label;
  const char* mode;
  int64_t idle_minutes;
  std::chrono::seconds elapsed;
  bool reset;
};

TEST_F(SessionTest, IdleResetAtTheBoundaries) {
  // The comparison is strict: 7200 idle seconds keep a 120-minute session and 7201 reset it. The
  // huge case uses 2^62 minutes, which would not fit in 64 bits once multiplied by 60 for seconds,
  // so the limit has to be handled without that overflow.
  const IdleCase cases[] = {
      {"exactly the idle time", "idle", 120, minutes(120), false},
      {"one second more", "idle", 120, minutes(120) + seconds(1), true},
      {"one minute more", "idle", 120, minutes(121), true},
      {"one second less", "idle", 120, minutes(120) - seconds(1), false},
      {"zero means 120", "idle", 0, minutes(121), true},
      {"zero means 120, not yet", "idle", 0, minutes(119), false},
      {"short idle", "idle", 1, seconds(61), true},
      {"huge idle never overflows", "idle", int64_t{1} << 62, minutes(100000), false},
      {"other letter case", "Idle", 1, minutes(500), false},
      {"daily mode ignores idle", "daily", 1, minutes(30), false},
  };
  for (const IdleCase& c : cases) {
    SessionSettings settings = DefaultSessionSettings();
    settings.ResetMode = c.mode;
    settings.IdleMinutes = c.idle_minutes;
    // Read before the session is created, because seeding the history stamps LastActive with this
    // same time.
    const base::SysTime last = clock_.Now();
    auto s = NewSession(settings, {Msg("user", "q"), Msg("assistant", "a")});
    clock_.Advance(c.elapsed);
    EXPECT_EQ(s->checkIdleReset(), c.reset) << c.label;
    EXPECT_EQ(s->MessageCount(), c.reset ? 0u : 2u) << c.label;
    // A reset counts as activity and moves LastActive to now; a check that declines must leave the
    // old time in place.
    EXPECT_EQ(s->LastActive(), c.reset ? clock_.Now() : last) << c.label;
    // Rewinds the clock so that every case starts from the same moment.
    clock_.Set(last);
  }
}

// Holds two absolute times instead of an elapsed span, because the daily rule depends on where
// both fall around the reset hour, not on how far apart they are.
struct DailyCase {
  const char* label;
  const char* mode;
  int64_t hour;
  base::SysTime last;
  base::SysTime now;
  bool reset;
};

TEST_F(SessionTest, DailyResetAtTheBoundaries) {
  // Local times in the agent's zone (UTC+8); "today" is 2026-03-15.
  auto at = [](unsigned day, int h, int m, int s) { return LocalTime(2026, 3, day, h, m, s, kZoneHours); };
  // A reset needs now strictly after today's boundary and the last activity strictly before it.
  // With hour 4, activity at 03:59:59 and a check at 04:00:01 reset after only two seconds, while
  // activity at exactly 04:00:00 survives until 09:00.
  const DailyCase cases[] = {
      {"yesterday 23:00, today 05:00", "daily", 4, at(14, 23, 0, 0), at(15, 5, 0, 0), true},
      {"yesterday 23:00, today 03:00", "daily", 4, at(14, 23, 0, 0), at(15, 3, 0, 0), false},
      {"two days ago, today 03:00: only today's boundary counts", "daily", 4, at(13, 10, 0, 0), at(15, 3, 0, 0), false},
      {"now exactly at the reset hour", "daily", 4, at(14, 23, 0, 0), at(15, 4, 0, 0), false},
      {"one second after the reset hour", "daily", 4, at(14, 23, 0, 0), at(15, 4, 0, 1), true},
      {"one second before the reset hour", "daily", 4, at(14, 23, 0, 0), at(15, 3, 59, 59), false},
      {"last active exactly at the boundary", "daily", 4, at(15, 4, 0, 0), at(15, 9, 0, 0), false},
      {"last active one second before it", "daily", 4, at(15, 3, 59, 59), at(15, 4, 0, 1), true},
      {"already active after today's boundary", "daily", 4, at(15, 6, 0, 0), at(15, 23, 0, 0), false},
      {"hour 24 behaves as 4", "daily", 24, at(14, 23, 0, 0), at(15, 4, 30, 0), true},
      {"hour -1 behaves as 4", "daily", -1, at(15, 3, 0, 0), at(15, 4, 0, 1), true},
      {"midnight reset", "daily", 0, at(14, 23, 59, 59), at(15, 0, 0, 1), true},
      {"other letter case", "Daily", 4, at(13, 10, 0, 0), at(15, 5, 0, 0), false},
      {"empty mode", "", 4, at(13, 10, 0, 0), at(15, 5, 0, 0), false},
  };
  for (const DailyCase& c : cases) {
    SessionSettings settings = DefaultSessionSettings();
    settings.ResetMode = c.mode;
    settings.ResetAtHour = c.hour;
    // The clock must show the last-active time while the session is seeded, and only then move on
    // to the time of the check.
    clock_.Set(c.last);
    auto s = NewSession(settings, {Msg("user", "q")});
    clock_.Set(c.now);
    // Many of these gaps exceed the default 120 idle minutes, such as 23:00 to 05:00, so it is the
    // mode that holds the idle check back. It must also leave the history intact for the daily
    // check that follows.
    EXPECT_FALSE(s->checkIdleReset()) << c.label << ": the idle check never fires in daily mode";
    EXPECT_EQ(s->checkDailyReset(), c.reset) << c.label;
    EXPECT_EQ(s->MessageCount(), c.reset ? 0u : 1u) << c.label;
  }
}

TEST_F(SessionTest, SessionsWithoutActivityOrMessagesAreNeverReset) {
  for (const char* mode : {"daily", "idle"}) {
    SessionSettings settings = DefaultSessionSettings();
    settings.ResetMode = mode;
    settings.IdleMinutes = 1;

    clock_.Set(LocalTime(2026, 3, 14, 23, 0, 0, kZoneHours));
    // This session has neither messages nor a last-active time, while the next one keeps its time
    // but loses its messages; either lack alone must prevent a reset.
    auto never_active = NewSession(settings);
    auto emptied = NewSession(settings, {Msg("user", "q")});
    // The fixture gives up its agent, and the sessions hold only a weak reference to theirs, so
    // the calls below must work without relying on the fixture to keep it alive.
    agent_ = nullptr;
    emptied->Reset();  // history empty, LastActive set
    EXPECT_EQ(emptied->LastActive(), clock_.Now());

    // Now 37 hours later and past 04:00, so both the one-minute idle limit and the daily boundary
    // would trigger a reset if the session had messages and a last-active time.
    clock_.Set(LocalTime(2026, 3, 16, 12, 0, 0, kZoneHours));
    EXPECT_FALSE(never_active->checkIdleReset()) << mode;
    EXPECT_FALSE(never_active->checkDailyReset()) << mode;
    EXPECT_FALSE(emptied->checkIdleReset()) << mode;
    EXPECT_FALSE(emptied->checkDailyReset()) << mode;
    // The declined checks must not count as activity, so the time set by the explicit reset is
    // still there.
    EXPECT_EQ(emptied->LastActive(), LocalTime(2026, 3, 14, 23, 0, 0, kZoneHours)) << mode;
  }
}

}  // namespace
}  // namespace kelvanto::agent
