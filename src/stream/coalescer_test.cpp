#include "stream/coalescer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace kelvanto::stream {
namespace {

using base::Json;
using std::chrono::milliseconds;

struct Event {
  std::string name;
  Json payload;
};

// Records what the emitter sends, and notices two sends running at once.
class Recorder : public rpc::EventSink {
 public:
  void Emit(std::string_view name, const Json& payload) override {
    if (inside_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), payload});
    }
    inside_ = false;
    cv_.notify_all();
  }
  // Waits (bounded, so a fault fails instead of hanging) until `done` holds for the events.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done(events_); });
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

Json Delta(std::string text) { return Json{{"content", std::move(text)}}; }
Json Thinking(std::string text, std::string call_id) {
  return Json{{"type", "thinking"}, {"content", std::move(text)}, {"toolCallId", std::move(call_id)}};
}

class EmitterTest : public ::testing::Test {
 protected:
  Recorder out_;
  ManualScheduler timers_;
  ChatStreamEmitter emitter_{out_, timers_};
};

TEST_F(EmitterTest, TenDeltasWithinTheWindowArriveAsOneEvent) {
  std::string all;
  for (int i = 0; i < 10; ++i) {
    std::string piece = "p" + std::to_string(i) + " ";
    all += piece;
    emitter_.Emit("chat:delta", Delta(piece));
    timers_.Advance(milliseconds(4));
  }
  EXPECT_TRUE(out_.Events().empty()) << "nothing leaves before the window closes";
  timers_.Advance(milliseconds(10));  // 50 ms after the first piece
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "chat:delta");
  EXPECT_EQ(events[0].payload, (Json{{"content", all}}));
  EXPECT_EQ(timers_.Pending(), 0u);

  // The next piece opens a new window.
  emitter_.Emit("chat:delta", Delta("again"));
  EXPECT_EQ(timers_.Pending(), 1u);
  timers_.Advance(kCoalesceWindow);
  EXPECT_EQ(out_.Take().size(), 1u);
}

TEST_F(EmitterTest, MergedDeltaKeepsTextsApartAndTakesLaterKeys) {
  emitter_.Emit("chat:delta", Json{{"reasoningContentDelta", "think "}, {"round", 1}});
  emitter_.Emit("chat:delta", Json{{"reasoningContentDelta", "more"}, {"round", 2}, {"extra", true}});
  emitter_.Flush();
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"reasoningContentDelta", "think more"}, {"round", 2}, {"extra", true}}))
      << "reasoning alone gives a delta without \"content\"";

  emitter_.Emit("chat:delta", Json{{"content", "a"}, {"reasoningContentDelta", 7}});
  emitter_.Emit("chat:delta", Json{{"content", "b"}});
  emitter_.Flush();
  events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, (Json{{"content", "ab"}})) << "a non-text reasoning counts as none";
}

TEST_F(EmitterTest, ThresholdFlushesAtOnceWithoutTheTimer) {
  emitter_.Emit("chat:delta", Json{{"content", std::string(300, 'c')}});
  EXPECT_TRUE(out_.Events().empty());
  emitter_.Emit("chat:delta", Json{{"reasoningContentDelta", std::string(250, 'r')}});
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u) << "300 + 250 bytes go without waiting";
  EXPECT_EQ(events[0].payload["content"], std::string(300, 'c'));
  EXPECT_EQ(events[0].payload["reasoningContentDelta"], std::string(250, 'r'));
  EXPECT_EQ(timers_.Pending(), 0u) << "the flush stopped the timer";

  emitter_.Emit("chat:step", Thinking(std::string(511, 't'), "c1"));
  EXPECT_TRUE(out_.Events().empty());
  emitter_.Emit("chat:step", Thinking("t", "c1"));
  events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["content"], std::string(512, 't'));
}

// Ordering against events that are not buffered.
TEST_F(EmitterTest, OtherEventsGoAfterEverythingBufferedBeforeThem) {
  struct Case {
    const char* name;
    std::string event;
    Json payload;
  };
  const std::vector<Case> cases = {
      {"tool call step", "chat:step", Json{{"type", "tool_call"}, {"toolName", "system_run"}}},
      {"thinking without text", "chat:step", Json{{"type", "thinking"}, {"content", ""}}},
      {"clearing delta", "chat:delta", Json{{"content", ""}, {"clear", true}}},
      {"done", "chat:done", Json{{"content", "final"}}},
      {"non-object delta", "chat:delta", Json("text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emitter_.Emit("chat:step", Thinking("plan", "t1"));
    emitter_.Emit("chat:delta", Delta("text"));
    emitter_.Emit(c.event, c.payload);
    auto events = out_.Take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "chat:delta") << "within a flush the delta goes first";
    EXPECT_EQ(events[0].payload, Delta("text"));
    EXPECT_EQ(events[1].name, "chat:step");
    EXPECT_EQ(events[1].payload, Thinking("plan", "t1"));
    EXPECT_EQ(events[2].name, c.event);
    EXPECT_EQ(events[2].payload, c.payload) << "passed on unchanged";
    EXPECT_EQ(timers_.Pending(), 0u);
  }
}

TEST_F(EmitterTest, ThinkingPiecesMergeByToolCallAndANewCallReleasesThePrevious) {
  emitter_.Emit("chat:step", Thinking("a", "c1"));
  emitter_.Emit("chat:delta", Delta("visible"));
  emitter_.Emit("chat:step", Json{{"type", "thinking"}, {"content", "b"}, {"toolCallId", "c1"}, {"phase", "p2"}});
  EXPECT_TRUE(out_.Events().empty());

  emitter_.Emit("chat:step", Thinking("x", "c2"));
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u) << "the new call releases the previous step at once, the delta stays";
  EXPECT_EQ(events[0].name, "chat:step");
  EXPECT_EQ(events[0].payload,
            (Json{{"type", "thinking"}, {"content", "ab"}, {"toolCallId", "c1"}, {"phase", "p2"}}));

  timers_.Advance(kCoalesceWindow);
  events = out_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, Delta("visible"));
  EXPECT_EQ(events[1].payload, Thinking("x", "c2"));

  // A piece without a tool call merges with others without one.
  emitter_.Emit("chat:step", Json{{"type", "thinking"}, {"content", "u"}});
  emitter_.Emit("chat:step", Json{{"type", "thinking"}, {"content", "v"}, {"toolCallId", 5}});
  emitter_.Flush();
  events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["content"], "uv");
}

TEST_F(EmitterTest, AfterCloseEventsAreForwardedOneByOne) {
  emitter_.Emit("chat:delta", Delta("kept"));
  emitter_.Close();
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u) << "Close flushes";
  EXPECT_EQ(timers_.Pending(), 0u);

  emitter_.Emit("chat:delta", Delta("x"));
  emitter_.Emit("chat:delta", Delta("y"));
  emitter_.Emit("chat:step", Thinking("z", "c"));
  events = out_.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, Delta("x"));
  EXPECT_EQ(events[1].payload, Delta("y"));
  EXPECT_EQ(timers_.Pending(), 0u) << "a closed emitter arms no timer";
}

TEST(EmitterLifetime, ATimerFiringAfterTheEmitterIsGoneDoesNothing) {
  Recorder out;
  ManualScheduler timers;
  {
    ChatStreamEmitter emitter(out, timers);
    emitter.Emit("chat:delta", Delta("a"));
  }
  EXPECT_EQ(out.Take().size(), 1u) << "destroying the emitter closes it";
  timers.Advance(kCoalesceWindow);
  EXPECT_TRUE(out.Events().empty());
}

// Several threads emit while the real timer thread flushes: every byte arrives once, in
// each thread's own order, and no two sends overlap.
TEST(EmitterThreads, ConcurrentEmittersAndTimerFlushesDeliverEverythingSerially) {
  Recorder out;
  ThreadScheduler timers;
  ChatStreamEmitter emitter(out, timers);
  constexpr int kThreads = 4, kPieces = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPieces; ++i) {
        if (i % 50 == 10) {
          emitter.Emit("chat:step", Json{{"type", "tool_result"}, {"from", t}});
        } else {
          emitter.Emit("chat:delta", Delta(std::string(1, static_cast<char>('a' + t))));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last pieces leave only through the timer thread.
  const int total = kThreads * (kPieces - kPieces / 50);
  ASSERT_TRUE(out.WaitUntil([&](const std::vector<Event>& events) {
    int n = 0;
    for (const Event& e : events) {
      if (e.name == "chat:delta") n += static_cast<int>(e.payload["content"].get_ref<const std::string&>().size());
    }
    return n == total;
  }));
  emitter.Close();

  std::vector<int> letters(kThreads, 0), results(kThreads, 0);
  for (const Event& e : out.Take()) {
    if (e.name == "chat:delta") {
      for (char c : e.payload["content"].get<std::string>()) ++letters[c - 'a'];
    } else {
      ++results[e.payload["from"].get<int>()];
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(letters[t], kPieces - kPieces / 50);
    EXPECT_EQ(results[t], kPieces / 50);
  }
  EXPECT_FALSE(out.overlapped());
}

}  // namespace
}  // namespace kelvanto::stream
