// A process killed with SIGKILL while it saves messages leaves every message whose save had
// returned readable, and the file whole JSON again after the next read; killed while it
// deletes a session or a bot, it leaves it whole or gone.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "chat/sessions.h"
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


// Files under a folder, folders not counted.
size_t FilesUnder(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    n += it->is_regular_file();
  }
  return n;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Many folders of files: the removal takes a while, and the folders left show its progress.
constexpr int kFolders = 400, kFiles = 50;
void FillFolders(const fs::path& dir) {
  for (int i = 0; i < kFolders; ++i) {
    const fs::path sub = dir / "files" / ("d-" + std::to_string(i));
    fs::create_directories(sub);
    for (int j = 0; j < kFiles; ++j) std::ofstream(sub / ("f-" + std::to_string(j))) << "data " << i << j;
  }
}

// Runs the writer with `args` and kills it with SIGKILL as soon as the delete of `dir` is
// under way: the folder moved, or some of it removed.
void KillDuringDelete(const fs::path& dir, std::vector<std::string> args) {
  auto cmd = executil::Command(KV_CRASH_WRITER, std::move(args));
  cmd.SetStderr(executil::Stream::Inherit());
  ASSERT_TRUE(cmd.Start());
  const auto under_way = [&] {
    struct stat st {};
    return ::stat((dir / "files").c_str(), &st) != 0 || st.st_nlink < static_cast<nlink_t>(kFolders + 2);
  };
  bool seen = false;
  for (long i = 0; i < 50'000'000 && !(seen = under_way()); ++i) {
  }
  ASSERT_TRUE(seen) << "the delete never started";
  ASSERT_TRUE(cmd.Kill());
  (void)cmd.Wait();
}

// A kill -9 while a large session is being deleted: after the next start the session is
// either whole and listed, or gone with nothing of it left on disk, and a second delete says
// so. A kill between moving the folder aside and removing it leaves the same.
TEST_F(MessageCrashTest, KillNineDuringTheDeleteOfALargeSessionLeavesItWholeOrGone) {
  auto bot = MakeBot();
  auto session = MakeSession(bot.id);
  auto other = MakeSession(bot.id);
  const fs::path dir = BotSessionDirForUser(user_, bot.id, session.id);
  const fs::path sessions = BotSessionsDirForUser(user_, bot.id);
  for (const char* text : {"问", "答"}) {
    ChatMessageRecord m;
    m.id = std::string("m-") + text;
    m.role = "user";
    m.content = text;
    ASSERT_TRUE(chat_->messages().SaveChatMessage(bot.id, session.id, m));
  }
  FillFolders(dir);
  const size_t whole = FilesUnder(dir);
  const fs::path other_dir = BotSessionDirForUser(user_, bot.id, other.id);
  const size_t other_files = FilesUnder(other_dir);

  KillDuringDelete(dir, {"delete", bot.id, session.id});

  // The next start.
  FinishFolderDeletes(user_);
  Chat fresh(Deps());
  auto listed = fresh.sessions().ListChatSessions(bot.id);
  ASSERT_TRUE(listed);
  const bool kept = std::any_of(listed->begin(), listed->end(), [&](const auto& s) { return s.id == session.id; });
  if (kept) {
    EXPECT_EQ(FilesUnder(dir), whole) << "a listed session lost files";
    EXPECT_EQ(fresh.messages().LoadChatMessages(bot.id, session.id)->size(), 2u);
  } else {
    EXPECT_EQ(fresh.sessions().DeleteChatSession(bot.id, session.id).error().text(), "session not found: " + session.id);
    EXPECT_THAT(Names(sessions), ::testing::ElementsAre(other.id)) << "files of the deleted session stayed";
  }
  EXPECT_EQ(FilesUnder(other_dir), other_files);

  // What a kill between the two steps leaves: not listed, not deletable, removed at the start.
  const fs::path aside = sessions / (std::string(kDeletedPrefix) + other.id + "-0a1b2c3d4e5f");
  fs::rename(other_dir, aside);
  Chat after(Deps());
  EXPECT_TRUE(after.sessions().ListChatSessions(bot.id)->empty());
  EXPECT_EQ(after.sessions().DeleteChatSession(bot.id, other.id).error().text(), "session not found: " + other.id);
  FinishFolderDeletes(user_);
  EXPECT_TRUE(fs::is_empty(sessions));
}

// The same for a bot: after a kill -9 during its delete and the next start, the bot is
// listed with every file, or gone with nothing of its folder left; the other bot keeps all.
TEST_F(MessageCrashTest, KillNineDuringTheDeleteOfALargeBotLeavesItWholeOrGone) {
  auto bot = MakeBot("Large");
  auto other = MakeBot("Other");
  auto session = MakeSession(bot.id);
  const fs::path dir = BotDirForUser(user_, bot.id);
  FillFolders(dir);
  const size_t whole = FilesUnder(dir);
  const fs::path other_dir = BotDirForUser(user_, other.id);
  const size_t other_files = FilesUnder(other_dir);
  const auto before = Names(dir.parent_path());

  KillDuringDelete(dir, {"delete-bot", bot.id});

  FinishFolderDeletes(user_);
  Chat fresh(Deps());
  const auto listed = fresh.bots().ListBots();
  const bool kept = std::any_of(listed.begin(), listed.end(), [&](const auto& b) { return b.id == bot.id; });
  if (kept) {
    EXPECT_EQ(FilesUnder(dir), whole) << "a listed bot lost files";
    EXPECT_EQ(fresh.sessions().ListChatSessions(bot.id)->size(), 1u);
  } else {
    EXPECT_EQ(fresh.bots().DeleteBot(bot.id).error().text(), "bot not found: " + bot.id);
    auto expected = before;
    std::erase(expected, bot.id);
    EXPECT_EQ(Names(dir.parent_path()), expected) << "files of the deleted bot stayed";
  }
  EXPECT_EQ(FilesUnder(other_dir), other_files);
}

}  // namespace
}  // namespace kelvanto::chat
