/*
 * Feeds events to the emitter and checks what reaches a recording sink: how pieces merge, when
 * they leave and in what order. The fixture tests run on one thread with a manual clock, so a
 * buffered piece leaves only through an emit, a flush, a close or an explicit Advance. The
 * lifetime test destroys the emitter before moving the clock, and the last test uses real threads
 * and a real timer to check that deliveries stay complete and serial.
 */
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
using models::MessageStep;
using models::TurnDelta;
using models::TurnDone;
using models::TurnEvent;
using std::chrono::milliseconds;

// One delivery in its outward form. Comparing name and JSON checks what a receiver would see,
// whatever event type it came from.
struct Event {
  std::string name;
  Json payload;
};

// Records what the emitter sends as the page would get it, and notices two sends running at
// once.
class Recorder : public models::TurnEventSink {
 public:
  void Emit(const TurnEvent& event) override {
    // The flag is raised before the lock is taken: a second caller arriving meanwhile finds it
    // already true. Checking under mu_ would hide an overlap, because the mutex would make the
    // callers wait for each other.
    if (inside_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(models::TurnEventName(event)), models::TurnEventJson(event)});
    }
    inside_ = false;
    cv_.notify_all();
  }
  // Waits (bounded, so a fault fails instead of hanging) until `done` holds for the events.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& done) {
    // The predicate runs with mu_ held, so it must work on the vector it is given and not call
    // back into the recorder, which would deadlock.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done(events_); });
  }
  // Empties the record, so the next check sees just the events sent after this call; Events copies
  // and leaves them in place.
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

TurnDelta Delta(std::string text) { return TurnDelta::Text(std::move(text)); }
TurnDelta Reasoning(std::string text) { return TurnDelta::Reasoning(std::move(text)); }
// Non-empty text and the type "thinking" are what make the emitter buffer a step, and call_id
// decides which pieces merge.
MessageStep Thinking(std::string text, std::string call_id) {
  MessageStep s;
  s.type = "thinking";
  s.content = std::move(text);
  s.toolCallId = std::move(call_id);
  return s;
}
TurnDone Done(std::string content) {
  TurnDone d;
  d.content = std::move(content);
  return d;
}
MessageStep Step(std::string type) {
  MessageStep s;
  s.type = std::move(type);
  return s;
}

// The emitter is declared last and so destroyed first. Its destructor closes it, which still uses
// both the sink and the scheduler.
class EmitterTest : public ::testing::Test {
 protected:
  Recorder out_;
  ManualScheduler timers_;
  ChatStreamEmitter emitter_{out_, timers_};
};

TEST_F(EmitterTest, TenDeltasWithinTheWindowArriveAsOneEvent) {
  std::string all;
  // The first piece arms the timer at 0 ms and later ones leave it alone. After ten advances of 4
  // ms the clock stands at 40, and 10 more reach the 50 ms limit. A timer restarted by each piece
  // would not fire until 86 ms.
  for (int i = 0; i < 10; ++i) {
    std::string piece = "p" + std::to_string(i) + " ";
    all += piece;
    emitter_.Emit(Delta(piece));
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
  emitter_.Emit(Delta("again"));
  // No timer is armed while an earlier one is still stored, so this also shows that the flush
  // cleared the old one. Otherwise the new piece would wait with nothing to release it.
  EXPECT_EQ(timers_.Pending(), 1u);
  timers_.Advance(kCoalesceWindow);
  EXPECT_EQ(out_.Take().size(), 1u);
}

// The merged payload names its texts in the order they first came.
TEST_F(EmitterTest, MergedDeltaKeepsTextsApartInTheOrderTheyFirstCame) {
  struct Case {
    const char* name;
    std::vector<TurnDelta> pieces;
    std::string want;
  } cases[] = {
      {"reasoning alone", {Reasoning("think "), Reasoning("more")}, R"({"reasoningContentDelta":"think more"})"},
      {"text alone", {Delta("a"), Delta("b")}, R"({"content":"ab"})"},
      {"reasoning first", {Reasoning("r1"), Delta("a"), Reasoning("r2")},
       R"({"reasoningContentDelta":"r1r2","content":"a"})"},
      {"text first", {Delta("a"), Reasoning("r"), Delta("b")}, R"({"content":"ab","reasoningContentDelta":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const TurnDelta& piece : c.pieces) emitter_.Emit(piece);
    // The pieces are far below the byte limit and the clock stands still, so this call alone
    // releases them and leaves the shared emitter empty for the next case.
    emitter_.Flush();
    auto events = out_.Take();
    ASSERT_EQ(events.size(), 1u);
    // Comparing the dumped text makes the order of the keys part of the check.
    EXPECT_EQ(events[0].payload.dump(), c.want);
  }
}

TEST_F(EmitterTest, ThresholdFlushesAtOnceWithoutTheTimer) {
  emitter_.Emit(Delta(std::string(300, 'c')));
  EXPECT_TRUE(out_.Events().empty());
  // Text and reasoning count together: 300 + 250 = 550 reaches the limit of 512, though neither
  // does alone.
  emitter_.Emit(Reasoning(std::string(250, 'r')));
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u) << "300 + 250 bytes go without waiting";
  EXPECT_EQ(events[0].payload["content"], std::string(300, 'c'));
  EXPECT_EQ(events[0].payload["reasoningContentDelta"], std::string(250, 'r'));
  EXPECT_EQ(timers_.Pending(), 0u) << "the flush stopped the timer";

  // One byte short of the limit. The next piece does not start with these 511 bytes, so it is
  // appended rather than taken as a repeat, and the total of exactly 512 is enough to flush.
  emitter_.Emit(Thinking(std::string(511, 't'), "c1"));
  EXPECT_TRUE(out_.Events().empty());
  emitter_.Emit(Thinking("t", "c1"));
  events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["content"], std::string(512, 't'));
}

// Ordering against events that are not buffered.
TEST_F(EmitterTest, OtherEventsGoAfterEverythingBufferedBeforeThem) {
  struct Case {
    const char* name;
    TurnEvent event;
    std::string event_name;
    std::string payload;
  };
  MessageStep tool_call = Step("tool_call");
  tool_call.toolName = "system_run";
  // Each of these events is one the emitter declines to buffer: a step of another type, a thinking
  // step or delta without text, a clearing delta, or another kind of event. Emitting it therefore
  // first drains both buffers.
  const std::vector<Case> cases = {
      {"tool call step", tool_call, "chat:step", R"({"type":"tool_call","toolName":"system_run"})"},
      {"thinking without text", Thinking("", "t1"), "chat:step", R"({"type":"thinking","toolCallId":"t1"})"},
      {"clearing delta", TurnDelta::Clear(), "chat:delta", R"({"content":"","clear":true})"},
      {"end of a tool round", Delta(""), "chat:delta", R"({"content":""})"},
      {"done", Done("final"), "chat:done",
       R"({"content":"final","model":"","modelCalls":[],"tokensUsed":0,"inputTokens":0,"outputTokens":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The thinking step goes in before the delta but must come out after it, since the order
    // within a flush is fixed and does not follow arrival.
    emitter_.Emit(Thinking("plan", "t1"));
    emitter_.Emit(Delta("text"));
    emitter_.Emit(c.event);
    auto events = out_.Take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "chat:delta") << "within a flush the delta goes first";
    EXPECT_EQ(events[0].payload, Json(Delta("text")));
    EXPECT_EQ(events[1].name, "chat:step");
    EXPECT_EQ(events[1].payload, Json(Thinking("plan", "t1")));
    EXPECT_EQ(events[2].name, c.event_name);
    EXPECT_EQ(events[2].payload.dump(), c.payload) << "passed on unchanged";
    EXPECT_EQ(timers_.Pending(), 0u);
  }
}

TEST_F(EmitterTest, ThinkingPiecesMergeByToolCallAndANewCallReleasesThePrevious) {
  emitter_.Emit(Thinking("a", "c1"));
  // Deltas have their own buffer, so this one does not split the thinking step around it.
  emitter_.Emit(Delta("visible"));
  MessageStep later = Thinking("b", "c1");
  later.phase = "p2";
  emitter_.Emit(later);
  EXPECT_TRUE(out_.Events().empty());

  emitter_.Emit(Thinking("x", "c2"));
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u) << "the new call releases the previous step at once, the delta stays";
  EXPECT_EQ(events[0].name, "chat:step");
  MessageStep merged = Thinking("ab", "c1");
  merged.phase = "p2";
  EXPECT_EQ(events[0].payload, Json(merged)) << "a later piece brings its other fields";

  // Releasing the c1 step left the timer running, so the window opened by the first piece "a" now
  // ends for both the delta and the c2 step.
  timers_.Advance(kCoalesceWindow);
  events = out_.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, Json(Delta("visible")));
  EXPECT_EQ(events[1].payload, Json(Thinking("x", "c2")));

  // A piece repeating the whole thought so far, as the finished response's step does after
  // the streamed pieces, takes its place instead of doubling it.
  emitter_.Emit(Thinking("我先想", "c3"));
  // This does not begin with the buffered text, so it is appended; the buffer then equals the next
  // piece, which replaces it.
  emitter_.Emit(Thinking("一想", "c3"));
  emitter_.Emit(Thinking("我先想一想", "c3"));
  emitter_.Flush();
  events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["content"], "我先想一想");

  // A piece without a tool call merges with others without one.
  emitter_.Emit(Thinking("u", ""));
  emitter_.Emit(Thinking("v", ""));
  emitter_.Flush();
  events = out_.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["content"], "uv");
}

TEST_F(EmitterTest, AfterCloseEventsAreForwardedOneByOne) {
  emitter_.Emit(Delta("kept"));
  emitter_.Close();
  auto events = out_.Take();
  ASSERT_EQ(events.size(), 1u) << "Close flushes";
  EXPECT_EQ(timers_.Pending(), 0u);

  // With the emitter closed both buffering paths decline, so each piece takes the route of an
  // unbuffered event and two deltas in a row stay separate.
  emitter_.Emit(Delta("x"));
  emitter_.Emit(Delta("y"));
  emitter_.Emit(Thinking("z", "c"));
  events = out_.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, Json(Delta("x")));
  EXPECT_EQ(events[1].payload, Json(Delta("y")));
  EXPECT_EQ(timers_.Pending(), 0u) << "a closed emitter arms no timer";
}

TEST(EmitterLifetime, ATimerFiringAfterTheEmitterIsGoneDoesNothing) {
  // The sink and the clock are locals outside the block because they must outlive the emitter.
  Recorder out;
  ManualScheduler timers;
  {
    ChatStreamEmitter emitter(out, timers);
    emitter.Emit(Delta("a"));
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
        // True for i = 10, 60, ..., 360, so each thread sends 8 results and 392 one-letter deltas.
        // The results are not buffered and force flushes while other threads are adding text.
        if (i % 50 == 10) {
          MessageStep result = Step("tool_result");
          result.content = std::to_string(t);
          emitter.Emit(result);
        } else {
          // The letter identifies the thread, so its bytes can still be counted after merging with
          // those of others.
          emitter.Emit(Delta(std::string(1, static_cast<char>('a' + t))));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The last pieces leave only through the timer thread.
  const int total = kThreads * (kPieces - kPieces / 50);
  // Bytes are counted, not events, because how the pieces merge depends on timing; the total is 4
  // * 392 = 1568. The wait comes before Close, whose own flush would hide a timer that did not
  // fire.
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
      // A result carries its thread's number as text, which serves as the index here.
      ++results[std::stoi(e.payload["content"].get<std::string>())];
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
