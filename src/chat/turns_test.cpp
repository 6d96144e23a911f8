/*
 * Checks how turns are stopped, replaced and waited for. The first test goes through the chat
 * fixture, which records emitted events and the owners whose processes were stopped; the others
 * drive a bare registry, stream controls or session locks. Counting cancel callbacks stand in for
 * real turns, so each test decides itself when a turn ends by unregistering its control.
 */
#include <gtest/gtest.h>

#include <thread>

#include "chat/chat_test_fixture.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

using TurnsTest = ChatTest;

TEST_F(TurnsTest, StopChatStopsOnceAndTellsThePageOnce) {
  auto& registry = chat_->core().registry();
  int cancels = 0;
  auto control = std::make_shared<ChatStreamControl>([&] { ++cancels; });
  // This literal must equal the key StopChat builds from "b1" and "s1"; otherwise the stop would
  // take the path for unregistered turns and cancel nothing.
  registry.Register("b1:s1", control);
  EXPECT_TRUE(*chat_->turns().IsStreaming("b1", "s1"));

  ASSERT_TRUE(chat_->turns().StopChat("b1", "s1"));
  ASSERT_TRUE(chat_->turns().StopChat("b1", "s1"));
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(control->isStopped());
  EXPECT_EQ(StoppedOwners(), (std::vector<std::string>{"b1:s1!", "b1:s1!"})) << "both stop the owner's processes";
  auto events = Events();
  // The second StopChat still finds the control, but its stop() returns false, so only the first
  // call emits.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "chat:stopped");
  EXPECT_EQ(events[0].second, (Json{{"_botId", "b1"}, {"_sessionId", "s1"}, {"botId", "b1"}, {"sessionId", "s1"},
                                    {"content", ""}, {"immediate", true}}));
  EXPECT_TRUE(*chat_->turns().IsStreaming("b1", "s1")) << "a stopped turn stays registered until it ends";

  // Without a registered turn the processes still stop and the page still hears of it.
  ASSERT_TRUE(chat_->turns().StopChat("b2", "s2"));
  events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].second, (Json{{"_botId", "b2"}, {"_sessionId", "s2"}, {"botId", "b2"}, {"sessionId", "s2"},
                                    {"content", ""}}));
  EXPECT_EQ(StoppedOwners().back(), "b2:s2!");
}

TEST(TurnRegistry, ReplaceAndCompareAndRemove) {
  TurnRegistry registry;
  int first_cancels = 0;
  auto first = std::make_shared<ChatStreamControl>([&] { ++first_cancels; });
  auto second = std::make_shared<ChatStreamControl>(nullptr);
  registry.Register("k", first);
  // Replace stops the registered control and removes it at once, returning whether there was one;
  // hence the second call below returns false.
  EXPECT_TRUE(registry.Replace("k"));
  EXPECT_EQ(first_cancels, 1);
  EXPECT_FALSE(registry.IsRegistered("k"));
  EXPECT_FALSE(registry.Replace("k"));
  registry.Register("k", second);
  // The replaced turn ends after its successor registered: it must not remove it.
  EXPECT_FALSE(registry.Unregister("k", first));
  EXPECT_TRUE(registry.IsRegistered("k"));
  EXPECT_TRUE(registry.Unregister("k", second));
  EXPECT_FALSE(registry.IsRegistered("k"));
  // The first stop() returns true, so && goes on to the second, which has to return false. The
  // control has no cancel callback, and stopping it still works.
  EXPECT_FALSE(second->stop() && second->stop()) << "only the first stop counts";
}

TEST(TurnRegistry, StopsRacingFromManyThreadsMakeOneStop) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> cancels{0};
    auto control = std::make_shared<ChatStreamControl>([&] { ++cancels; });
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    // Each thread adds 1 only if its own stop() reports true, so four racing calls must sum to 1.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { made += control->stop() ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(cancels.load(), 1);
  }
}

TEST(TurnRegistry, WaitingForATurnsEnd) {
  TurnRegistry registry;
  auto control = std::make_shared<ChatStreamControl>(nullptr);
  registry.Register("k", control);
  EXPECT_FALSE(registry.WaitForEnd("k", std::chrono::milliseconds(1))) << "still running: the wait gives up";
  // The removal may come before or during the wait below; both give true. The 20 s is only a
  // ceiling, as the wait returns once the key is gone.
  std::thread ender([&] { registry.Unregister("k", control); });
  EXPECT_TRUE(registry.WaitForEnd("k", std::chrono::seconds(20)));
  ender.join();
  // A key that is absent counts as ended, even with no time to wait.
  EXPECT_TRUE(registry.WaitForEnd("never-registered", std::chrono::milliseconds(0)));

  registry.Register("a", std::make_shared<ChatStreamControl>(nullptr));
  registry.Register("b", control);
  registry.StopAll();
  EXPECT_TRUE(control->isStopped());
  EXPECT_TRUE(registry.IsRegistered("a")) << "the shutdown stop does not unregister";
}

TEST(SessionLocks, OneLockPerSession) {
  SessionLocks locks;
  // Addresses are compared because the same pair must yield the same lock object, while a change
  // in either part yields another.
  EXPECT_EQ(&locks.Get("bot", "s"), &locks.Get("bot", "s"));
  EXPECT_NE(&locks.Get("bot", "s"), &locks.Get("other", "s"));
  EXPECT_NE(&locks.Get("bot", "s"), &locks.Get("bot", "t"));
}

}  // namespace
}  // namespace kelvanto::chat
