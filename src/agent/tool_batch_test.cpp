/*
 * Checks runToolBatch and toolResultText: how many threads share the calls, the order of the
 * outcomes, leaving a stuck tool behind on cancellation, and the text given for results and
 * errors. Latches, not sleeps, make the tools meet or block at known points, so the first two
 * tests do not depend on how fast the threads run.
 */
#include "agent/tool_batch.h"

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kelvanto::agent {
namespace {

// Fifty calls run on eight threads, never more, all eight at once, and come back in call order.
TEST(ToolBatch, FiftyCallsShareEightWorkersAndKeepCallOrder) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> arrived{0};
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::latch first_eight(kToolWorkers);
  ToolRunner run = [&](const Context&, const std::string& name, const Json& args) -> Result<Json> {
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    const int now = ++running;
    // Raises peak to now unless it is already as high. A failed exchange reloads seen, so a higher
    // value set by another thread ends the loop.
    for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    // The first eight calls meet here: with fewer workers this would never open.
    if (++arrived <= static_cast<int>(kToolWorkers)) first_eight.arrive_and_wait();
    --running;
    // One failure in the middle shows that an error stays in its own slot and does not end the
    // batch.
    if (args["n"] == 7) return std::unexpected(Error("seven fails"));
    return Json{{"tool", name}, {"n", args["n"]}};
  };
  std::vector<ToolJob> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back(ToolJob{"t", Json{{"n", i}}});

  Result<std::vector<ToolOutcome>> out = runToolBatch(Context::Background(), std::move(jobs), run);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 50u);
  EXPECT_EQ(threads.size(), kToolWorkers);
  // The latch holds eight calls inside the tool together, so the peak must reach eight; a ninth
  // thread could push it higher.
  EXPECT_EQ(peak, static_cast<int>(kToolWorkers));
  for (int i = 0; i < 50; ++i) {
    const ToolOutcome& o = (*out)[i];
    if (i == 7) {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(o.text, "Error: seven fails");
    } else {
      EXPECT_FALSE(o.err) << i;
      EXPECT_EQ(o.text, base::DumpJson(Json{{"tool", "t"}, {"n", i}}));
    }
  }
}

// A tool that ignores the cancel is left behind after the grace; calls not yet started never
// start; the context's error comes back.
TEST(ToolBatch, CancelDoesNotWaitForAToolThatIgnoresIt) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::latch>(1);
  std::atomic<int> later_calls{0};
  // The latches are captured as shared pointers by value, because the worker left behind still
  // uses them after runToolBatch has returned.
  ToolRunner run = [&, cancel = cancel, release, finished](const Context&, const std::string& name,
                                                           const Json&) -> Result<Json> {
    if (name != "stubborn") {
      ++later_calls;
      return Json("ran");
    }
    cancel();
    release->wait();  // ignores the context
    finished->count_down();
    return Json("too late");
  };
  // With a single worker, "later" cannot start until "stubborn" returns, and by then the context
  // has ended.
  Result<std::vector<ToolOutcome>> out =
      runToolBatch(ctx, {ToolJob{"stubborn", Json::object()}, ToolJob{"later", Json::object()}}, run, 1,
                   std::chrono::milliseconds(5));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "context canceled");
  // Opened only after runToolBatch has returned; had it waited for the tool, the test would hang.
  release->count_down();
  finished->wait();
  EXPECT_EQ(later_calls, 0);
}

TEST(ToolBatch, ResultTextsAndThrowingTools) {
  EXPECT_EQ(toolResultText(Json(), nullptr), "null");
  // The keys come out in insertion order, "b" before "a", not sorted.
  EXPECT_EQ(toolResultText(Json{{"b", 1}, {"a", "x"}}, nullptr), R"({"b":1,"a":"x"})");
  Error err("no such file");
  EXPECT_EQ(toolResultText(Json("ignored"), &err), "Error: no such file");

  ToolRunner run = [](const Context&, const std::string&, const Json&) -> Result<Json> {
    // The worker catches the exception and turns its message into the call's error, so the batch
    // itself still succeeds.
    throw std::runtime_error("tool blew up");
  };
  Result<std::vector<ToolOutcome>> out = runToolBatch(Context::Background(), {ToolJob{"t", Json()}}, run);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at(0).text, "Error: tool blew up");
}

}  // namespace
}  // namespace kelvanto::agent
