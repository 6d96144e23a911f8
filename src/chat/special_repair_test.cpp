#include <gtest/gtest.h>

#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;
namespace sa = specialassistants;

using SpecialRepairTest = ChatTest;

TEST_F(SpecialRepairTest, RepairMakesEachAssistantOnceAndMovesALegacyFolder) {
  const std::string ppt(sa::kPPTAssistantID);
  const std::string code(sa::kCodeAssistantID);
  // An older layout kept the slides assistant under "workspace"; it is used until moved.
  WriteText(Workspace() / ppt / "bot.json", R"({"id": ")" + ppt + R"(", "name": "old slides"})");
  WriteText(Workspace() / ppt / "sessions" / "s1" / "session.json", "{}");
  EXPECT_EQ(BotDirForUser(user_, ppt), Workspace() / ppt);

  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  EXPECT_FALSE(fs::exists(Workspace() / ppt));
  EXPECT_EQ(BotDirForUser(user_, ppt), Special() / ppt);
  EXPECT_EQ(ReadText(Special() / ppt / "sessions" / "s1" / "session.json"), "{}");
  EXPECT_NE(ReadText(Special() / ppt / "bot.json").find("old slides"), std::string::npos) << "its profile is kept";

  for (const SpecialAssistantSpec& spec : SpecialAssistantSpecs()) {
    fs::path dir = Special() / std::string(spec.id);
    for (const char* sub : {"sessions", "memory", "skills", "canvas"}) EXPECT_TRUE(IsDir(dir / sub)) << spec.kind;
    EXPECT_FALSE(fs::exists(dir / "BOOTSTRAP.md")) << spec.kind;
    if (spec.id == sa::kPPTAssistantID) continue;
    auto cfg = base::ParseJson(ReadText(dir / "bot.json"));
    ASSERT_TRUE(cfg) << spec.kind;
    EXPECT_EQ(*cfg, (Json{{"id", spec.id}, {"name", spec.name}, {"desc", spec.desc}, {"type", "bot"},
                          {"icon", spec.icon}, {"model", "openai/gpt-a"}, {"agentType", "assistant"},
                          {"securityLevel", "open"}, {"created_at", base::FormatRFC3339Local(clock_.Now())},
                          {"last_active_at", base::FormatRFC3339Local(clock_.Now())}}));
    for (std::string_view persona : kPersonaFiles) EXPECT_EQ(ReadText(dir / std::string(persona)), "") << persona;
  }
  EXPECT_EQ(ReadText(Special() / code / "projects" / "projects.json"), "{\n  \"version\": 1,\n  \"projects\": []\n}");

  // A second run changes nothing; deleted persona files of an existing profile stay deleted.
  fs::remove(Special() / code / "SOUL.md");
  auto before = Tree(UserDir());
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  EXPECT_EQ(Tree(UserDir()), before);
}

// What a kill during the very first start left: the profile, the first persona file, the
// temporary file of the second one's write and none of the rest. The next repair writes the
// missing ones and takes the temporary file away; another assistant whose user deleted a
// persona file (no temporary file beside it) keeps it deleted.
TEST_F(SpecialRepairTest, APersonaWriteAKillCutOffIsRepairedAtTheNextStart) {
  const std::string code(sa::kCodeAssistantID), ppt(sa::kPPTAssistantID);
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  const fs::path cut = Special() / code;
  for (size_t i = 1; i < std::size(kPersonaFiles); ++i) fs::remove(cut / std::string(kPersonaFiles[i]));
  WriteText(cut / "IDENTITY.md.tmp-0a1b2c3d4e5f", "");
  WriteText(cut / "IDENTITY.md.tmp-notours", "the user's");
  fs::remove(Special() / ppt / "SOUL.md");

  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  for (std::string_view persona : kPersonaFiles) {
    EXPECT_TRUE(fs::is_regular_file(cut / std::string(persona))) << persona;
  }
  EXPECT_FALSE(fs::exists(cut / "IDENTITY.md.tmp-0a1b2c3d4e5f"));
  EXPECT_EQ(ReadText(cut / "IDENTITY.md.tmp-notours"), "the user's");
  EXPECT_FALSE(fs::exists(Special() / ppt / "SOUL.md"));
}

TEST_F(SpecialRepairTest, BothPlacesPresentMovesNothingAndTheLegacyFolderIsNeverListed) {
  const std::string official(sa::kOfficialAssistantID);
  WriteText(Workspace() / official / "bot.json", "{}");
  ASSERT_TRUE(base::MkdirAll(Special() / official));
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  EXPECT_EQ(ReadText(Workspace() / official / "bot.json"), "{}");
  EXPECT_EQ(BotDirForUser(user_, official), Special() / official);
  auto dirs = ListBotDirsForUser(user_);
  ASSERT_TRUE(dirs);
  EXPECT_EQ(std::count(dirs->begin(), dirs->end(), Workspace() / official), 0);
  EXPECT_EQ(std::count(dirs->begin(), dirs->end(), Special() / official), 1);
}

}  // namespace
}  // namespace kelvanto::chat
