// The page's drafts kept in the current user's folder: read back by any later call (a page at
// any address), each entry removed on its own, kept apart per user, a folder with foreign
// or damaged files read for what it holds, and nothing kept for a conversation that is gone.
#include "app/drafts_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "chat/bot_config.h"
#include "chat/layout.h"
#include "chat/managed_projects.h"
#include "chat/session_config.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

using base::Json;
using Entries = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// A bot's record and, when `session` is given, one of its sessions' records, where the
// application keeps them.
void MakeConversation(const std::string& user, const std::string& bot, const std::string& session = "") {
  ASSERT_TRUE(base::MkdirAll(chat::BotDirForUser(user, bot)).has_value());
  ASSERT_TRUE(base::WriteFile(chat::BotDirForUser(user, bot) / chat::kBotConfigFile, "{}").has_value());
  if (session.empty()) return;
  const fs::path dir = chat::BotSessionDirForUser(user, bot, session);
  ASSERT_TRUE(base::MkdirAll(dir).has_value());
  ASSERT_TRUE(base::WriteFile(dir / chat::kSessionConfigFile, "{}").has_value());
}

// The names of the files in the user's folder of drafts, and whether any of them holds `words`.
std::vector<std::string> Files(const std::string& user) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config::UserDir(user) / "drafts", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
fs::path EntryFileFor(const std::string& user, std::string_view name) {
  return config::UserDir(user) / "drafts" / (base::Sha256Hex(name) + ".json");
}
bool AnyFileHolds(const std::string& user, std::string_view words) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(config::UserDir(user) / "drafts", ec)) {
    auto text = base::ReadFile(e.path());
    if (text && text->find(words) != std::string::npos) return true;
  }
  return false;
}

TEST(DraftsService, KeepsEachEntryUntilItIsEmptiedAndOnlyForItsUser) {
  testing::TempHome home;
  std::string user = "11111111-1111-4111-8111-111111111111";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  MakeConversation(user, "bot-1", "s-1");
  MakeConversation(user, "bot-1", "s-2");

  ASSERT_EQ(drafts.GetPageDrafts().value(), Entries{});
  // Names as the page makes them (a bot and a session, "/" between them, or before the bot
  // has a session), and names of another kind, one of them long and one with characters no
  // file name may hold; values with line ends and JSON.
  const std::string long_name = "kelvanto.other:" + std::string(400, 'b') + "/s";
  const Entries first = {
      {"kelvanto.draft:bot-1/s-1", "line one\nline two 中文"},
      {"kelvanto.unsent:bot-1/s-2", R"([{"text":"not sent","parts":[]}])"},
      {"kelvanto.edit:bot-1/", R"({"editing":"m-1","text":"t","parts":[]})"},
      {"kelvanto.other:../../x\\y:z/", "elsewhere"},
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
  MakeConversation(other, "b", "s");
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:b/s", "theirs"}}).has_value());
  EXPECT_EQ(drafts.GetPageDrafts().value(), (Entries{{"kelvanto.draft:b/s", "theirs"}}));
  user = "11111111-1111-4111-8111-111111111111";
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
}

TEST(DraftsService, ReadsPastDamagedAndMisplacedFiles) {
  testing::TempHome home;
  const std::string user = "33333333-3333-4333-8333-333333333333";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  for (const char* session : {"1", "2", "3", "4"}) MakeConversation(user, "b", session);
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:b/1", "kept"}}).has_value());
  const auto dir = config::UserDir(user) / "drafts";
  // A file cut short, one of another shape, one copied under another entry's name, a folder.
  ASSERT_TRUE(base::WriteFile(dir / (base::Sha256Hex("kelvanto.draft:b/2") + ".json"), R"({"key":"kelvanto.dr)").has_value());
  ASSERT_TRUE(base::WriteFile(dir / (base::Sha256Hex("kelvanto.draft:b/3") + ".json"), R"(["kelvanto.draft:b/3","x"])").has_value());
  ASSERT_TRUE(base::WriteFile(dir / (base::Sha256Hex("kelvanto.draft:b/4") + ".json"), R"({"key":"kelvanto.draft:b/1","value":"not its own"})").has_value());
  std::filesystem::create_directory(dir / "sub.json");
  EXPECT_EQ(drafts.GetPageDrafts().value(), (Entries{{"kelvanto.draft:b/1", "kept"}}));
}

// Deleted means deleted: the words typed in a conversation, its messages not sent, its edit
// and its failure causes go with it, however it went (its session's folder, or its bot's);
// the drafts of the other conversations stay, and a write that comes after the delete keeps
// nothing.
TEST(DraftsService, EntriesOfAConversationThatIsGoneAreDroppedAndNotReadBack) {
  testing::TempHome home;
  const std::string user = "44444444-4444-4444-8444-444444444444";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  MakeConversation(user, "bot-1", "s-1");
  MakeConversation(user, "bot-1", "s-2");
  MakeConversation(user, "bot-2", "s-3");
  const std::string failures = base::DumpJson(Json::array({Json::array({"bot-1/s-1/m-1", "cause one"}),
                                                           Json::array({"bot-1/s-2/m-2", "cause two"}),
                                                           Json::array({"bot-2/s-3/m-3", "cause three"})}));
  const Entries all = {
      {"kelvanto.draft:bot-1/s-1", "typed in one"},
      {"kelvanto.unsent:bot-1/s-1", R"([{"text":"not sent in one","parts":[]}])"},
      {"kelvanto.edit:bot-1/s-1", R"({"editing":"m-1","text":"edited in one","parts":[]})"},
      {"kelvanto.draft:bot-1/s-2", "typed in two"},
      {"kelvanto.draft:bot-1/", "typed before a session"},
      {"kelvanto.draft:bot-2/s-3", "typed in three"},
      {"kelvanto.draft:bot-2/", "typed for bot two"},
      {"kelvanto.failedTurns", failures},
  };
  ASSERT_TRUE(drafts.SavePageDrafts(all).has_value());
  ASSERT_EQ(drafts.GetPageDrafts().value(), all);
  ASSERT_EQ(Files(user).size(), all.size());

  // The session goes as a delete takes it: its folder leaves its place.
  fs::rename(chat::BotSessionDirForUser(user, "bot-1", "s-1"), chat::BotSessionsDirForUser(user, "bot-1") / ".deleted-s-1");
  ASSERT_TRUE(drafts.DropGone().has_value());
  for (const char* words : {"typed in one", "not sent in one", "edited in one", "cause one"}) {
    EXPECT_FALSE(AnyFileHolds(user, words)) << words;
  }
  Entries want = all;
  for (const char* name : {"kelvanto.draft:bot-1/s-1", "kelvanto.unsent:bot-1/s-1", "kelvanto.edit:bot-1/s-1"}) {
    want.erase(name);
  }
  want["kelvanto.failedTurns"] = base::DumpJson(Json::array(
      {Json::array({"bot-1/s-2/m-2", "cause two"}), Json::array({"bot-2/s-3/m-3", "cause three"})}));
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
  EXPECT_EQ(Files(user).size(), want.size());

  // A write of the page that was on its way when the session went keeps nothing.
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:bot-1/s-1", "typed in one, later"}}).has_value());
  EXPECT_FALSE(AnyFileHolds(user, "typed in one"));
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);

  // Gone without a delete's call (a session's folder removed, then its bot's): dropped at the
  // next read.
  fs::remove_all(chat::BotSessionDirForUser(user, "bot-2", "s-3"));
  want.erase("kelvanto.draft:bot-2/s-3");
  want["kelvanto.failedTurns"] = base::DumpJson(Json::array({Json::array({"bot-1/s-2/m-2", "cause two"})}));
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
  fs::remove_all(chat::BotDirForUser(user, "bot-2"));
  want.erase("kelvanto.draft:bot-2/");
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
  for (const char* words : {"typed in three", "typed for bot two", "cause three"}) {
    EXPECT_FALSE(AnyFileHolds(user, words)) << words;
  }
  EXPECT_EQ(Files(user).size(), want.size());
  EXPECT_TRUE(AnyFileHolds(user, "typed in two"));
  EXPECT_TRUE(AnyFileHolds(user, "typed before a session"));

  // Words typed before there is any bot (a fresh home, the first message not sent yet) belong
  // to a conversation that does not exist yet: kept, read back and kept by a sweep.
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:/", "my very first message"}}).has_value());
  want["kelvanto.draft:/"] = "my very first message";
  ASSERT_TRUE(drafts.DropGone().has_value());
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
  EXPECT_TRUE(AnyFileHolds(user, "my very first message"));

  // Names that could name no conversation are no conversation's entries either.
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:../bot-1/s-2", "x"}, {"kelvanto.draft:bot-1", "y"}}).has_value());
  EXPECT_EQ(drafts.GetPageDrafts().value(), want);
}

// What an atomic write cut by a kill left is removed at the next read; the entries stay.
TEST(DraftsService, LeftoversOfCutWritesAreRemovedAtARead) {
  testing::TempHome home;
  const std::string user = "55555555-5555-4555-8555-555555555555";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  MakeConversation(user, "b", "s");
  ASSERT_TRUE(drafts.SavePageDrafts({{"kelvanto.draft:b/s", "kept"}}).has_value());
  const fs::path dir = config::UserDir(user) / "drafts";
  const std::string entry = base::Sha256Hex("kelvanto.draft:b/s") + ".json";
  const std::string record = R"({"key":"kelvanto.draft:b/s","value":"typed while killed"})";
  ASSERT_TRUE(base::WriteFile(dir / (entry + ".tmp-0a1b2c3d4e5f"), record).has_value());
  ASSERT_TRUE(base::WriteFile(dir / (entry + ".tmp-ffffffffffff"), R"({"key":"kelvanto.dr)").has_value());
  ASSERT_EQ(Files(user).size(), 3u);
  EXPECT_EQ(drafts.GetPageDrafts().value(), (Entries{{"kelvanto.draft:b/s", "kept"}}));
  EXPECT_EQ(Files(user), std::vector<std::string>{entry});
}

// A page writes over what it last saw: the write goes while the entry still holds that, and
// is refused while it holds words another page stored meanwhile, which come back to it. A
// write without a base (the earlier method) still writes, and an entry of a conversation
// that is gone counts as holding nothing.
TEST(DraftsService, AWriteOverWordsThePageNeverSawIsRefusedWithThem) {
  testing::TempHome home;
  const std::string user = "66666666-6666-4666-8666-666666666666";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  MakeConversation(user, "fields", "north");
  const std::string north = "kelvanto.draft:fields/north";
  struct Case {
    const char* what;
    Entries changes;
    Entries bases;
    Entries refused;
    std::string after;  // what the entry holds then ("" for none)
  };
  const Case cases[] = {
      {"the first words, over none", {{north, "north field notes"}}, {{north, ""}}, {}, "north field notes"},
      {"more words, over what was seen", {{north, "north field notes: lime"}}, {{north, "north field notes"}}, {}, "north field notes: lime"},
      {"a page that saw nothing", {{north, " and rake"}}, {{north, ""}}, {{north, "north field notes: lime"}}, "north field notes: lime"},
      {"a page that saw earlier words", {{north, "north field notes and rake"}}, {{north, "north field notes"}}, {{north, "north field notes: lime"}}, "north field notes: lime"},
      {"a removal over unseen words", {{north, ""}}, {{north, "north field"}}, {{north, "north field notes: lime"}}, "north field notes: lime"},
      {"the merge, over what came back", {{north, "north field notes: lime and rake"}}, {{north, "north field notes: lime"}}, {}, "north field notes: lime and rake"},
      {"a removal over what was seen", {{north, ""}}, {{north, "north field notes: lime and rake"}}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = drafts.SavePageDraftsOver(c.changes, c.bases);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, c.refused);
    const Entries all = drafts.GetPageDrafts().value();
    EXPECT_EQ(all.contains(north) ? all.at(north) : "", c.after);
  }
  // Entries without a base in one call are written as before, beside a refused one.
  ASSERT_TRUE(drafts.SavePageDrafts({{north, "theirs"}}).has_value());
  auto refused = drafts.SavePageDraftsOver({{north, "mine"}, {"kelvanto.unsent:fields/north", R"([{"text":"x","parts":[]}])"}}, {{north, "old"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, (Entries{{north, "theirs"}}));
  EXPECT_EQ(drafts.GetPageDrafts().value(), (Entries{{north, "theirs"}, {"kelvanto.unsent:fields/north", R"([{"text":"x","parts":[]}])"}}));
  // A conversation that is gone holds nothing: a page that saw nothing is not refused, and
  // its write keeps nothing.
  ASSERT_TRUE(base::WriteFile(EntryFileFor(user, "kelvanto.draft:fields/gone"), R"({"key":"kelvanto.draft:fields/gone","value":"left"})").has_value());
  refused = drafts.SavePageDraftsOver({{"kelvanto.draft:fields/gone", "late"}}, {{"kelvanto.draft:fields/gone", ""}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, Entries{});
  EXPECT_FALSE(AnyFileHolds(user, "late"));
}

// Every entry a page writes goes over what that page saw, not only its typed words: an edit
// sent in one tab is not brought back by a tab that still shows it, nor is a message sent from
// the list of those not sent. A write of what the entry already holds changes nothing and is
// not refused. A call of an earlier page, with a base for its typed words only, writes the
// others as it always did.
TEST(DraftsService, AnEditOrAListNotSentIsWrittenOnlyOverWhatThePageSaw) {
  testing::TempHome home;
  const std::string user = "88888888-8888-4888-8888-888888888888";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  MakeConversation(user, "fields", "compost");
  const std::string edit = "kelvanto.edit:fields/compost";
  const std::string unsent = "kelvanto.unsent:fields/compost";
  const std::string words = "kelvanto.draft:fields/compost";
  const std::string editing = R"({"editing":"m-2","text":"add dry leaves and the worms are thriving","parts":[]})";
  const std::string key_more = R"({"editing":"m-2","text":"add dry leaves and the worms are thriving!","parts":[]})";
  const std::string listed = R"([{"text":"water the beds","parts":[],"error":"bridge connection closed"}])";
  const std::string other = R"([{"text":"water the beds","parts":[],"error":"bridge connection closed"},{"text":"rake","parts":[]}])";
  struct Case {
    const char* what;
    Entries changes;
    Entries bases;
    Entries refused;
    Entries after;  // the entries of the conversation then
  };
  const Case cases[] = {
      {"an edit begun, over none", {{edit, editing}}, {{edit, ""}}, {}, {{edit, editing}}},
      {"a list of messages not sent, over none", {{unsent, listed}}, {{unsent, ""}}, {}, {{edit, editing}, {unsent, listed}}},
      {"the edit sent, over what was seen", {{edit, ""}}, {{edit, editing}}, {}, {{unsent, listed}}},
      {"the list sent, over what was seen", {{unsent, ""}}, {{unsent, listed}}, {}, {}},
      {"a key in a tab that still shows the sent edit", {{edit, key_more}}, {{edit, editing}}, {{edit, ""}}, {}},
      {"a tab that still lists the sent message adds one", {{unsent, other}}, {{unsent, listed}}, {{unsent, ""}}, {}},
      {"the merge of that tab, over what came back", {{unsent, R"([{"text":"rake","parts":[]}])"}, {words, "!"}}, {{unsent, ""}, {words, ""}}, {},
       {{unsent, R"([{"text":"rake","parts":[]}])"}, {words, "!"}}},
      {"a removal over a removal made elsewhere", {{edit, ""}}, {{edit, editing}}, {}, {{unsent, R"([{"text":"rake","parts":[]}])"}, {words, "!"}}},
      {"what the entry holds, over an older base", {{words, "!"}}, {{words, "old"}}, {}, {{unsent, R"([{"text":"rake","parts":[]}])"}, {words, "!"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = drafts.SavePageDraftsOver(c.changes, c.bases);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, c.refused);
    EXPECT_EQ(drafts.GetPageDrafts().value(), c.after);
  }
  // The file of an entry is as an earlier version wrote it: its name beside its value.
  auto file = base::ReadFile(EntryFileFor(user, words));
  ASSERT_TRUE(file.has_value());
  auto record = base::ParseJson(*file);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(*record, (Json{{"key", words}, {"value", "!"}}));

  // An earlier page's call: its typed words go over what it saw, its edit as before.
  auto refused = drafts.SavePageDraftsOver({{words, "typed"}, {edit, editing}}, {{words, "!"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, Entries{});
  EXPECT_EQ(drafts.GetPageDrafts().value(), (Entries{{unsent, R"([{"text":"rake","parts":[]}])"}, {words, "typed"}, {edit, editing}}));
}

// A code project is a bot without a record of its own: the words typed in it before its first
// session are kept as another bot's are, and go once the project is gone.
TEST(DraftsService, ACodeProjectKeepsTheWordsTypedBeforeItsFirstSession) {
  testing::TempHome home;
  const std::string user = "77777777-7777-4777-8777-777777777777";
  DraftsService drafts([&user]() -> Result<std::string> { return user; });
  chat::ManagedCodeProject project;
  project.id = "proj-1";
  project.bot_id = "code-proj-1";
  project.name = "Kiln log";
  project.repo_path = "/tmp/kiln";
  ASSERT_TRUE(chat::SaveManagedCodeProjectsForUser(user, {project}).has_value());
  const Entries typed = {{"kelvanto.draft:code-proj-1/", "add a glaze table"}};
  ASSERT_TRUE(drafts.SavePageDrafts(typed).has_value());
  ASSERT_TRUE(drafts.DropGone().has_value());
  EXPECT_EQ(drafts.GetPageDrafts().value(), typed);
  ASSERT_TRUE(chat::SaveManagedCodeProjectsForUser(user, {}).has_value());
  EXPECT_EQ(drafts.GetPageDrafts().value(), Entries{});
  EXPECT_FALSE(AnyFileHolds(user, "add a glaze table"));
}

}  // namespace
}  // namespace kelvanto::app
