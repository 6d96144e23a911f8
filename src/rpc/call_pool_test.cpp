/*
 * Checks how the pool grows, queues and closes by holding calls on a latch or a promise, so each
 * state is reached by signal and not by sleeping. The first test needs four threads at once; the
 * other two cap the pool at one, so a single held call keeps later ones queued.
 */
#include "rpc/call_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

namespace kelvanto::rpc {
namespace {

using namespace std::chrono_literals;

TEST(CallPool, LongCallsDoNotHoldUpOthers) {
  CallPool pool(CallPool::Options{.min_threads = 1, .max_threads = 8, .idle_timeout = 30s});
  // Four calls that each wait for all four to have started: they can only finish when
  // they run at the same time.
  std::latch all_running(4);
  std::vector<std::promise<void>> done(4);
  for (auto& d : done)
    ASSERT_TRUE(pool.Submit([&all_running, &d] {
      all_running.arrive_and_wait();
      d.set_value();
    }));
  for (auto& d : done) d.get_future().wait();
  EXPECT_GE(pool.threads(), 4u);
}

TEST(CallPool, CapQueuesTheRestInOrder) {
  CallPool pool(CallPool::Options{.min_threads = 1, .max_threads = 1, .idle_timeout = 30s});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> order;
  std::promise<void> last;
  pool.Submit([released] { released.wait(); });
  pool.Submit([&] { order.push_back(1); });
  pool.Submit([&] {
    order.push_back(2);
    last.set_value();
  });
  EXPECT_EQ(pool.threads(), 1u);
  release.set_value();
  // The promise is set after the second push, so this wait makes both writes to order visible here
  // without a lock.
  last.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CallPool, CloseDropsQueuedCallsAndRefusesNewOnes) {
  CallPool pool(CallPool::Options{.min_threads = 1, .max_threads = 1, .idle_timeout = 30s});
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  bool queued_ran = false;
  pool.Submit([&started, released] {
    started.set_value();
    released.wait();
  });
  // Without this wait the first call might still be queued when Close runs, and could be dropped
  // too.
  started.get_future().wait();
  pool.Submit([&] { queued_ran = true; });
  pool.Close();
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_FALSE(pool.Join(0ms));  // the running call goes on
  release.set_value();
  EXPECT_TRUE(pool.Join(10s));
  EXPECT_FALSE(queued_ran);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace kelvanto::rpc
