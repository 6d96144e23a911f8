// A process killed with SIGKILL while it saves messages leaves every message whose save had
// returned readable, and the file whole JSON again after the next read.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "executil/executil.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

using MessageCrashTest = ChatTest;

TEST_F(MessageCrashTest, KillNineDuringSavesLosesNoAcknowledgedMessage) {
  auto bot = MakeBot();
  auto session = MakeSession(bot.id);
  fs::path file = BotSessionDirForUser(user_, bot.id, session.id) / "messages.json";
  std::vector<std::string> acked;  // over all rounds, in order
  long next = 0;
  // Each round starts a writer of 1,000 saves and kills it once this many were acknowledged.
  for (size_t kill_after : {1u, 137u, 420u}) {
    std::mutex mu;
    std::condition_variable cv;
    std::string pending;
    size_t round_acks = 0;
    auto cmd = executil::Command(KV_CRASH_WRITER, {bot.id, session.id, std::to_string(next), "1000"});
    cmd.SetStdout(executil::Stream::Writer([&](std::string_view chunk) {
      std::lock_guard lock(mu);
      pending += chunk;
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        acked.push_back(pending.substr(0, nl));
        ++round_acks;
      }
      cv.notify_all();
    }));
    cmd.SetStderr(executil::Stream::Inherit());
    ASSERT_TRUE(cmd.Start());
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return round_acks >= kill_after; }))
          << "the writer stopped acknowledging";
    }
    ASSERT_TRUE(cmd.Kill());
    Status waited = cmd.Wait();
    ASSERT_FALSE(waited) << "the writer was killed, not finished";
    std::lock_guard lock(mu);
    next += 1000;

    // A fresh reader, as after a restart: every acknowledged message, in order, at most one
    // more (its save was under way), and the file whole JSON again.
    Chat fresh(Deps());
    auto loaded = fresh.messages().LoadChatMessages(bot.id, session.id);
    ASSERT_TRUE(loaded);
    ASSERT_GE(loaded->size(), acked.size());
    ASSERT_LE(loaded->size(), acked.size() + 1);
    for (size_t i = 0; i < acked.size(); ++i) ASSERT_EQ((*loaded)[i].id, acked[i]) << i;
    if (loaded->size() > acked.size()) acked.push_back(loaded->back().id);
    auto on_disk = base::ParseJson(ReadText(file));
    ASSERT_TRUE(on_disk) << "after kill_after=" << kill_after;
    EXPECT_EQ(on_disk->size(), loaded->size());
  }
}

}  // namespace
}  // namespace kelvanto::chat
