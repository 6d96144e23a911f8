// The page's drafts kept in the current user's folder: read back by any later call (a page at
// any address), each entry removed on its own, kept apart per user, and a folder with foreign
// or damaged files read for what it holds.
#include "app/drafts_service.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

using Entries = std::map<std::string, std::string>;

TEST(DraftsService, KeepsEachEntryUntilItIsEmptiedAndOnlyForItsUser) {
  testing::TempHome home;
  std::string user = "11111111-1111-4111-8111-111111111111";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });

  ASSERT_EQ(drafts.GetPageDrafts().value(), Entries{});
  // Names as the page makes them (a bot and a session, "/" between them), one of them long
  // and one with characters no file name may hold; values with line ends and JSON.
  const std::string long_name = "kelvanto.draft:" + std::string(400, 'b') + "/s";
  const Entries first = {
      {"kelvanto.draft:bot-1/s-1", "line one\nline two 中文"},
      {"kelvanto.unsent:bot-1/s-2", R"([{"text":"not sent","parts":[]}])"},
      {"kelvanto.edit:../../x\\y:z/", R"({"editing":"m-1","text":"t","parts":[]})"},
      {long_name, "long"},
  };
  ASSERT_TRUE(drafts.SavePageDrafts(first).has_value());
  EXPECT_EQ(drafts.GetPageDrafts().value(), first);
  // Nothing lands outside the user's own folder of drafts.
  const auto dir = config::UserDir(user) / "drafts";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, first.size());

  // A later save changes what it names and removes what it empties; the rest stays.
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:bot-1/s-1", "changed"}, {"kelvanto.unsent:bot-1/s-2", ""}, {"kelvanto.draft:never/kept", ""}}).has_value());
  Entries want = first;
  want["kelvanto.draft:bot-1/s-1"] = "changed";
  want.erase("kelvanto.unsent:bot-1/s-2");
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
  EXPECT_FALSE(drafts.SavePageDrafts({{"", "no name"}}).has_value());

  // Another user has none of them, and keeps its own.
  const std::string other = "22222222-2222-4222-8222-222222222222";
  user = other;
  EXPECT_EQ(drafts.GetPageDrafts().value(), Entries{});
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:b/s", "theirs"}}).has_value());
  user = "11111111-1111-4111-8111-111111111111";
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
}

TEST(DraftsService, ReadsPastDamagedAndMisplacedFiles) {
  testing::TempHome home;
  const std::string user = "33333333-3333-4333-8333-333333333333";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:b/1", "kept"}}).has_value());
  const auto dir = config::UserDir(user) / "drafts";
  // A file cut short, one of another shape, one copied under another entry's name, a folder.
  ASSERT_TRUE(base::WriteFile(dir / (base::Sha256Hex("kelvanto.draft:b/2") + ".json"), R"({"key":"kelvanto.dr)").has_value());
  ASSERT_TRUE(base::WriteFile(dir / (base::Sha256Hex("kelvanto.draft:b/3") + ".json"), R"(["kelvanto.draft:b/3","x"])").has_value());
  ASSERT_TRUE(base::WriteFile(dir / (base::Sha256Hex("kelvanto.draft:b/4") + ".json"), R"({"key":"kelvanto.draft:b/1","value":"not its own"})").has_value());
  std::filesystem::create_directory(dir / "sub.json");
  EXPECT_EQ(drafts.GetPageDrafts().value(), (Entries{{"kelvanto.draft:b/1", "kept"}}));
}

}  // namespace
}  // namespace kelvanto::app
