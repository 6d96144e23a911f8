// What a cut delete or a late turn leaves in the chat data, and the data files that are no
// regular file: a delete finishes what an earlier version's delete left, a project's delete
// takes the folder writes under its identifier made, and odd files are refused at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "chat/chat_test_fixture.h"
#include "chat/folder_delete.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

class LeftoverFoldersTest : public ChatTest {
 protected:
  bool Removed() { return chat_->core().remover().WaitIdle(std::chrono::seconds(20)); }
};

// An earlier version's delete removed the record first and was cut: the folder keeps sessions
// but no bot.json. Deleting the bot again removes it; a folder that is no such remains (the
// skills, a link, a folder without sessions) still answers "bot not found" and stays.
TEST_F(LeftoverFoldersTest, DeletingABotAgainFinishesAnEarlierCutDelete) {
  const BotConfig kept = MakeBot("Kept");
  const fs::path cut = Workspace() / "9f3c1a2e-cut";
  WriteText(cut / "sessions" / "s1" / "messages.json", "[]");
  WriteText(cut / "sessions" / "s1" / "session.json", "{}");
  WriteText(cut / "SOUL.md", "persona");
  ASSERT_TRUE(chat_->bots().DeleteBot("9f3c1a2e-cut")) << "the remains of a cut delete";
  EXPECT_FALSE(fs::exists(cut));
  ASSERT_TRUE(Removed());
  EXPECT_TRUE(MovedAsideFolders(user_).empty());
  EXPECT_TRUE(fs::exists(Workspace() / kept.id / "bot.json"));

  const fs::path outside = UserDir() / "outside";
  WriteText(outside / "sessions" / "s1" / "messages.json", "[]");
  fs::create_directory_symlink(outside, Workspace() / "linked");
  WriteText(Workspace() / "skills" / "sessions" / "x", "not a bot");
  WriteText(Workspace() / "empty-folder" / "notes.txt", "no sessions");
  for (const char* id : {"linked", "skills", "empty-folder", "never-there"}) {
    auto s = chat_->bots().DeleteBot(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().text(), std::string("bot not found: ") + id);
  }
  EXPECT_TRUE(fs::exists(outside / "sessions" / "s1" / "messages.json"));
  EXPECT_TRUE(fs::exists(Workspace() / "skills" / "sessions" / "x"));
  EXPECT_TRUE(fs::exists(Workspace() / "empty-folder" / "notes.txt"));
}

// Writes under a deleted project's identifier land under the bots (the identifier no longer
// names the project): its delete removes that folder too; a delete with nothing written there
// leaves nothing.
TEST_F(LeftoverFoldersTest, DeletingAProjectRemovesTheFolderUnderItsIdentifier) {
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "a folder under the bots" : "none");
    auto made = chat_->codeProjects().CreateCodeProject({.name = written ? "P" : "Q"});
    ASSERT_TRUE(made) << made.error().text();
    const fs::path left = Workspace() / made->id;
    if (written) WriteText(left / "sessions" / "s1" / "stream_state.json", "{}");
    ASSERT_TRUE(chat_->codeProjects().DeleteCodeProject(made->id));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(ManagedCodeProjectDirForUser(user_, made->id)));
    ASSERT_TRUE(Removed());
    EXPECT_TRUE(MovedAsideFolders(user_).empty());
  }
}

// A bot's or a session's record that is a named pipe or a link to a device is refused at once:
// the listing answers (without that bot) instead of waiting on the pipe or reading the device.
TEST_F(LeftoverFoldersTest, ARecordThatIsNoRegularFileIsRefusedAtOnce) {
  const BotConfig fine = MakeBot("Fine");
  const BotConfig piped = MakeBot("Piped");
  const BotConfig zero = MakeBot("Zero");
  fs::remove(Workspace() / piped.id / "bot.json");
  ASSERT_EQ(::mkfifo((Workspace() / piped.id / "bot.json").c_str(), 0600), 0);
  fs::remove(Workspace() / zero.id / "bot.json");
  fs::create_symlink("/dev/zero", Workspace() / zero.id / "bot.json");

  std::vector<std::string> ids;
  for (const BotConfig& b : chat_->bots().ListBots()) ids.push_back(b.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), fine.id), ids.end()) << "the ordinary bot is listed as before";
  EXPECT_EQ(std::find(ids.begin(), ids.end(), piped.id), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), zero.id), ids.end());
  auto cfg = chat_->bots().LoadBotConfig(piped.id);
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().text().find("not a regular file"), std::string::npos) << cfg.error().text();
}

}  // namespace
}  // namespace kelvanto::chat
