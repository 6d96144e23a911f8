#include "base/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace kelvanto::base {
namespace {

using namespace std::chrono_literals;

// Polls for a condition; the limit is generous and nothing asserts on how long it took.
template <typename F>
bool Eventually(F f) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(MemoryRelief, ReleasesOnceAfterWorkWasNotedAndOnlyThen) {
  // Quiet long enough that the two noting threads below start within it on a loaded machine.
  MemoryRelief relief(300ms);
  MemoryRelief::NoteWork();  // nothing installed yet: not this one's work
  relief.Install();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(relief.releases(), 0);

  // A burst of notes from several threads is one release.
  std::thread a([] { for (int i = 0; i < 50; ++i) MemoryRelief::NoteWork(); });
  std::thread b([] { for (int i = 0; i < 50; ++i) MemoryRelief::NoteWork(); });
  a.join();
  b.join();
  ASSERT_TRUE(Eventually([&] { return relief.releases() >= 1; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(relief.releases(), 1);

  relief.Note();
  ASSERT_TRUE(Eventually([&] { return relief.releases() == 2; }));
}

TEST(MemoryRelief, EndsPromptlyWithWorkPendingAndIsForgottenWhenGone) {
  auto relief = std::make_unique<MemoryRelief>(std::chrono::hours(1));
  relief->Install();
  MemoryRelief::NoteWork();
  relief.reset();  // must not wait for the hour
  // Nothing is installed any more: a note after the end touches nothing (the sanitizers
  // would see a use after free).
  MemoryRelief::NoteWork();

  MemoryRelief next(10ms);
  next.Install();
  MemoryRelief::NoteWork();
  EXPECT_TRUE(Eventually([&] { return next.releases() == 1; }));
}

}  // namespace
}  // namespace kelvanto::base
