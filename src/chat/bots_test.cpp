/*
 * Runs the bot operations against real folders and reads back what they leave there: profile
 * files, persona files, avatars and stored secrets. The fixture supplies the user's folders, a
 * clock that tests advance by hand, a secret store and a record of opened paths, so results can be
 * compared exactly. A typical test creates a bot, sometimes edits its bot.json behind the API's
 * back, calls one operation and checks both the returned value and the file. Special assistants
 * and managed projects exist only after EnsureSpecialAssistantsOnStart has run, so tests that need
 * them call it first.
 */
#include <gtest/gtest.h>

#include "base/hash.h"
#include "chat/chat_test_fixture.h"
#include "chat/ids.h"
#include "chat/layout.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;

using BotsTest = ChatTest;

// Collects the keys in iteration order, which shows the order in the file because this Json type
// keeps insertion order. With a type that sorts its keys, the lists expected below would fail.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(BotsTest, CreateBotWritesTheProfileInKeyOrderAndEveryPersonaFile) {
  CreateBotParams p;
  p.name = " Writer ";  // kept as given
  p.desc = "writes";
  p.model = "openai/gpt-a";
  p.soul = "soul text";
  p.identity = "identity text";
  p.user = "user text";
  p.agents = "agents text";
  p.mcpServers = {"filesystem"};
  // Three policy rules in one map: names and values are trimmed and values lower-cased (" ALLOW "
  // becomes "allow"), an unknown value such as "maybe" becomes "inherit", and an entry whose name
  // is blank is dropped.
  p.mcpPolicy = {{" filesystem ", " ALLOW "}, {"other", "maybe"}, {"  ", "deny"}};
  p.securityLevel = "strict";
  auto bot = chat_->bots().CreateBot(p);
  ASSERT_TRUE(bot) << bot.error().text();

  fs::path dir = Workspace() / bot->id;
  auto saved = base::ParseJson(ReadText(dir / "bot.json"));
  ASSERT_TRUE(saved);
  // Fields left empty are not written at all: no avatar, repoPath or channelBindings key appears
  // here, while desc, type, icon and agentType do. The comparison covers order as well as
  // presence, so moving a field in the writer breaks it.
  EXPECT_EQ(Keys(*saved), (std::vector<std::string>{"id", "name", "desc", "type", "icon", "model", "agentType",
                                                     "mcpServers", "mcpPolicy", "securityLevel", "created_at",
                                                     "last_active_at"}));
  EXPECT_EQ((*saved)["name"], " Writer ");
  EXPECT_EQ((*saved)["type"], "bot");
  EXPECT_EQ((*saved)["icon"], "🤖");
  EXPECT_EQ((*saved)["agentType"], "assistant");
  EXPECT_EQ((*saved)["mcpPolicy"], (Json{{"filesystem", "allow"}, {"other", "inherit"}}));
  // The clock has not moved since CreateBot, so the creation time can be compared exactly.
  EXPECT_EQ((*saved)["created_at"], base::FormatRFC3339Local(clock_.Now()));
  // Parsing and dumping again must reproduce the file byte for byte, which pins the indent and the
  // ending as well as the data.
  EXPECT_EQ(ReadText(dir / "bot.json"), base::DumpJson(*saved, 2)) << "two-space indent, no final line break";

  std::string bootstrap = ReadText(dir / "BOOTSTRAP.md");
  // Size and hash together pin the generated text to the byte. A deliberate change of that text
  // has to update both numbers; the size is checked first because its failure is easier to read.
  EXPECT_EQ(bootstrap.size(), 777u);
  EXPECT_EQ(base::Sha256Hex(bootstrap), "1d51f9df88515a3d07aa1813cdf200e529b8564e8de99be35e0f7260b534e34c");
  EXPECT_EQ(ReadText(dir / "SOUL.md"), "soul text");
  EXPECT_EQ(ReadText(dir / "IDENTITY.md"), "identity text");
  EXPECT_EQ(ReadText(dir / "USER.md"), "user text");
  EXPECT_EQ(ReadText(dir / "AGENTS.md"), "agents text");
  for (const char* empty : {"TOOLS.md", "HEARTBEAT.md", "BOOT.md", "MEMORY.md"}) EXPECT_EQ(ReadText(dir / empty), "");
  for (const char* sub : {"memory", "skills", "canvas"}) EXPECT_TRUE(IsDir(dir / sub)) << sub;
  EXPECT_FALSE(IsDir(dir / "sessions")) << "made with the first session";
  // The comparison is for equality, so a file that group or others could read fails too. A profile
  // can hold channel settings, hence owner read and write only.
  for (const char* file : {"bot.json", "SOUL.md", "BOOTSTRAP.md"}) {
    EXPECT_EQ(fs::status(dir / file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}

// How the requested types are normalised: an empty or unknown type becomes "bot", a third-party
// bot is an assistant even when "code" is asked for, and " Code " is trimmed and lower-cased. The
// icon follows from the final pair of types, not from the text given.
TEST_F(BotsTest, TypeAgentTypeIconAndRepositoryRules) {
  struct Case {
    const char* type;
    const char* agent_type;
    const char* want_type;
    const char* want_agent;
    const char* want_icon;
  } cases[] = {
      {"", "", "bot", "assistant", "🤖"},
      {"robot", "", "bot", "assistant", "🤖"},
      {"third-party", "code", "third-party", "assistant", "🔗"},
      {"bot", " Code ", "bot", "code", "\U0001F9D1\u200D\U0001F4BB"},
  };
  for (const Case& c : cases) {
    CreateBotParams p;
    p.name = "x";
    p.type = c.type;
    p.agentType = c.agent_type;
    auto bot = chat_->bots().CreateBot(p);
    ASSERT_TRUE(bot) << bot.error().text();
    EXPECT_EQ(bot->type, c.want_type) << c.type;
    EXPECT_EQ(bot->agentType, c.want_agent) << c.agent_type;
    EXPECT_EQ(bot->icon, c.want_icon) << c.type << "/" << c.agent_type;
    if (bot->agentType == "code") {
      // A code bot without a repository gets the "tmp" folder of its own folder, created.
      EXPECT_EQ(bot->repoPath, (Workspace() / bot->id / "tmp").string());
      EXPECT_TRUE(IsDir(bot->repoPath));
    } else {
      EXPECT_EQ(bot->repoPath, "");
    }
  }
  CreateBotParams missing;
  missing.name = "x";
  // No agent type is set, so this would be an assistant, yet the path is still checked and a
  // missing folder refuses the whole creation.
  missing.repoPath = (UserDir() / "nowhere").string();
  auto refused = chat_->bots().CreateBot(missing);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("repo path not found: ")) << refused.error().text();
  missing.repoPath = "   ";
  CreateBotParams blank;
  // A name of nothing but spaces is refused, although a name with other text keeps its outer
  // spaces, as " Writer " does in the test above.
  blank.name = "  ";
  EXPECT_FALSE(chat_->bots().CreateBot(blank));
}

TEST_F(BotsTest, AvatarsFromDataURLs) {
  // "iVBORw0KGgo=" is the PNG signature; the header alone chooses the extension.
  CreateBotParams p;
  p.name = "x";
  p.avatar = "data:image/webp;base64,iVBORw0KGgo=";
  auto webp = chat_->bots().CreateBot(p);
  ASSERT_TRUE(webp);
  EXPECT_TRUE(fs::exists(Workspace() / webp->id / "avatar.png"));
  // The result is not an echo of the input: the URL sent in said image/webp, the one returned says
  // image/png, matching the stored avatar.png.
  EXPECT_EQ(webp->avatar, "data:image/png;base64,iVBORw0KGgo=");

  // Six base64 characters carry 36 bits, enough for four whole bytes. Encoding those four bytes
  // again gives the same characters plus the "==" padding, which is why the returned URL is longer
  // than the one sent.
  p.avatar = "data:image/jpeg,/9j/4A";  // no ";base64" marker, unpadded payload
  auto jpeg = chat_->bots().CreateBot(p);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(fs::exists(Workspace() / jpeg->id / "avatar.jpg"));
  EXPECT_EQ(jpeg->avatar, "data:image/jpeg;base64,/9j/4A==");

  p.avatar = "not a data url";
  auto none = chat_->bots().CreateBot(p);
  ASSERT_TRUE(none) << "a bad avatar is skipped";
  EXPECT_EQ(none->avatar, "");

  // An update with only "data:" keeps the stored file; an empty one removes it.
  UpdateBotParams u;
  u.id = webp->id;
  u.fields.name = "x";
  // The keeping case has to run before the clearing one, which deletes the file it depends on.
  u.fields.avatar = "data:";
  auto kept = chat_->bots().UpdateBot(u);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->avatar, "data:image/png;base64,iVBORw0KGgo=");
  u.fields.avatar = "";
  auto cleared = chat_->bots().UpdateBot(u);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->avatar, "");
  EXPECT_FALSE(fs::exists(Workspace() / webp->id / "avatar.png"));
}

TEST_F(BotsTest, UpdateKeepsSecretReferencesAndRefusesAnAgentTypeChange) {
  CreateBotParams p;
  p.name = "Channel bot";
  p.type = "third-party";
  p.channelBindings = {secrets::ChannelBinding{"dingtalk", {{"clientSecret", "s3cret"}, {"clientId", "id-1"}}, {}, true}};
  auto bot = chat_->bots().CreateBot(p);
  ASSERT_TRUE(bot) << bot.error().text();
  // The reference is built from the bot, the channel and the field name, so the same field of the
  // same bot maps to the same entry each time. That is what lets a later value replace the old one
  // without a change to the profile.
  const std::string ref = "bot/" + bot->id + "/channel/dingtalk/clientSecret";
  ASSERT_EQ(bot->channelBindings.size(), 1u);
  EXPECT_EQ(bot->channelBindings[0].credentialRefs.at("clientSecret"), ref);
  // The field stays in the credentials with an empty value instead of being removed; at() would
  // throw if the key were gone.
  EXPECT_EQ(bot->channelBindings[0].credentials.at("clientSecret"), "");
  EXPECT_EQ(*store_->Get(ref), "s3cret");
  // Searches the raw text, so a secret left under some other key of the profile would be found as
  // well.
  EXPECT_EQ(ReadText(Workspace() / bot->id / "bot.json").find("s3cret"), std::string::npos);

  // The editor sends the binding back with the secret blank: the reference stays.
  UpdateBotParams u;
  u.id = bot->id;
  u.fields = p;
  u.fields.channelBindings = {secrets::ChannelBinding{"dingtalk", {{"clientSecret", ""}, {"clientId", "id-1"}}, {}, true}};
  auto updated = chat_->bots().UpdateBot(u);
  ASSERT_TRUE(updated) << updated.error().text();
  // The binding sent in carries no reference, so this one can only have come from the saved
  // profile. If the blank field were taken literally, the bot would lose its link to the stored
  // secret.
  EXPECT_EQ(updated->channelBindings[0].credentialRefs.at("clientSecret"), ref);
  EXPECT_EQ(*store_->Get(ref), "s3cret");
  // A new value goes under the same reference.
  u.fields.channelBindings[0].credentials["clientSecret"] = "n3w";
  ASSERT_TRUE(chat_->bots().UpdateBot(u));
  EXPECT_EQ(*store_->Get(ref), "n3w");

  auto code = MakeBot("Coder", "code");
  UpdateBotParams change;
  change.id = code.id;
  change.fields.name = "Coder";
  // The agent type was left empty, which counts as "assistant" and so differs from the stored
  // "code". A caller has to send the current type back with each update of a code bot.
  auto refused = chat_->bots().UpdateBot(change);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "agent type cannot be changed after bot creation");
  change.fields.agentType = "code";
  EXPECT_TRUE(chat_->bots().UpdateBot(change)) << "the same type passes";
}

TEST_F(BotsTest, GetBotReturnsItsSeventeenKeysAndMovesPlainSecrets) {
  auto bot = MakeBot("Reader");
  // The credential is written straight into the file, because CreateBot would already have moved
  // it to the secret store. This stands for a profile that still holds plain values when it is
  // read.
  fs::path file = Workspace() / bot.id / "bot.json";
  auto raw = base::ParseJson(ReadText(file));
  ASSERT_TRUE(raw);
  (*raw)["channelBindings"] = Json::array({Json{{"channel", "dingtalk"}, {"credentials", {{"token", "plain"}}},
                                                {"enabled", true}}});
  WriteText(file, base::DumpJson(*raw, 2));

  auto got = chat_->bots().GetBot(bot.id);
  ASSERT_TRUE(got) << got.error().text();
  // Unlike the file, this object has its keys even when there is nothing to show: unset texts are
  // empty strings, and unset servers and policy are null.
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"id", "name", "desc", "type", "icon", "avatar", "model", "agentType",
                                                   "repoPath", "agents", "soul", "identity", "user", "mcpServers",
                                                   "mcpPolicy", "channelBindings", "securityLevel"}));
  EXPECT_TRUE((*got)["mcpServers"].is_null());
  EXPECT_TRUE((*got)["mcpPolicy"].is_null());
  EXPECT_EQ((*got)["channelBindings"][0]["credentials"]["token"], "");
  const std::string ref = "bot/" + bot.id + "/channel/dingtalk/token";
  EXPECT_EQ(*store_->Get(ref), "plain");
  EXPECT_EQ(ReadText(file).find("plain"), std::string::npos) << "the file was rewritten at once";

}

// A special assistant's shipped level is no choice: the editor sees none until the user sets
// one, and only the files of special assistants carry the mark of that choice.
TEST_F(BotsTest, ASpecialAssistantsLevelIsTheUsersOnlyOnceSet) {
  // Creates the special assistants' folders and profiles, which the paths below rely on.
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  const std::string id(specialassistants::kScheduleAssistantID);
  const fs::path file = Special() / id / "bot.json";
  EXPECT_EQ(base::ParseJson(ReadText(file)).value()["securityLevel"], "open") << "stored files keep their form";
  EXPECT_EQ(chat_->bots().GetBot(id).value()["securityLevel"], "");

  // A failed ASSERT inside the lambda leaves only the lambda, not the test, so the checks after a
  // failed update still run.
  auto update = [&](std::string level) {
    UpdateBotParams p;
    p.id = id;
    p.fields.name = "Schedule";
    p.fields.securityLevel = std::move(level);
    auto saved = chat_->bots().UpdateBot(p);
    ASSERT_TRUE(saved) << saved.error().text();
  };
  // The same value that was shipped, now sent by the user. The level alone cannot tell the two
  // apart, so the mark in the file does.
  update("open");
  Json stored = base::ParseJson(ReadText(file)).value();
  EXPECT_EQ(stored["securityLevel"], "open");
  EXPECT_EQ(stored["securityLevelSetByUser"], true);
  EXPECT_EQ(chat_->bots().GetBot(id).value()["securityLevel"], "open");
  update("");
  stored = base::ParseJson(ReadText(file)).value();
  // Clearing the level removes both keys together; a mark left behind would present a missing
  // level as a choice.
  EXPECT_FALSE(stored.contains("securityLevel") || stored.contains("securityLevelSetByUser")) << stored;
  EXPECT_EQ(chat_->bots().GetBot(id).value()["securityLevel"], "");

  // An ordinary bot's "open" is its own, and its file has no mark.
  CreateBotParams own;
  own.name = "Own";
  own.securityLevel = "open";
  const BotConfig bot = chat_->bots().CreateBot(own).value();
  EXPECT_EQ(chat_->bots().GetBot(bot.id).value()["securityLevel"], "open");
  EXPECT_FALSE(base::ParseJson(ReadText(Workspace() / bot.id / "bot.json")).value().contains("securityLevelSetByUser"));
}

// What reaches the page names the bot, never the user's folder.
TEST_F(BotsTest, ReadErrorsNameTheBotNotItsFolder) {
  auto missing = chat_->bots().GetBot("b-missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "bot not found: b-missing");
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotExist));
  CreateBotParams p;
  p.name = "x";
  EXPECT_EQ(chat_->bots().UpdateBot({"b-missing", p}).error().text(), "bot not found: b-missing");

  // A profile that cannot be read as a file: the cause stays, the folder does not.
  auto bot = MakeBot("Broken");
  // A folder in the file's place exists but cannot be read as a file, which gives a read error
  // instead of "not found". The file has to go first, since create_directory does not replace one.
  fs::remove(Workspace() / bot.id / "bot.json");
  fs::create_directory(Workspace() / bot.id / "bot.json");
  auto broken = chat_->bots().GetBot(bot.id);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("read bot " + bot.id + ": ")) << broken.error().text();
  EXPECT_EQ(broken.error().text().find(Workspace().string()), std::string::npos) << broken.error().text();
}

// Times in seconds from the start: First is created at 0, Second at 5 and Third at 10, and First
// is touched at 15. Third loses its activity time and falls back to 10, so the order is First
// (15), Third (10), Second (5).
TEST_F(BotsTest, ListBotsNewestActivityFirstWithoutSpecialAssistants) {
  auto first = MakeBot("First");
  clock_.Advance(std::chrono::seconds(5));
  auto second = MakeBot("Second");
  clock_.Advance(std::chrono::seconds(5));
  auto third = MakeBot("Third");
  // A bot without "last_active_at" sorts by "created_at".
  auto raw = base::ParseJson(ReadText(Workspace() / third.id / "bot.json"));
  raw->erase("last_active_at");
  WriteText(Workspace() / third.id / "bot.json", base::DumpJson(*raw, 2));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(chat_->bots().TouchBotActive(first.id));
  // Special assistants, "skills" and unreadable folders are not listed; a GIF beside a
  // profile without "avatar" is.
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  WriteText(Workspace() / "skills" / "x.md", "");
  // Unfinished JSON: one damaged profile must drop out of the list without failing the call for
  // the other bots.
  WriteText(Workspace() / "broken" / "bot.json", "{");
  WriteText(Workspace() / second.id / "avatar.gif", "GIF89a");

  auto bots = chat_->bots().ListBots();
  std::vector<std::string> names;
  for (const auto& b : bots) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Third", "Second"}));
  // Second is last in the expected order, hence index 2. The six bytes of "GIF89a" encode to eight
  // characters with no padding.
  EXPECT_EQ(bots[2].avatar, "data:image/gif;base64,R0lGODlh");
  auto detail = chat_->bots().GetBot(second.id);
  EXPECT_EQ((*detail)["avatar"], "") << "GetBot does not look for an avatar file";
}

TEST_F(BotsTest, TouchSortAndOpen) {
  auto bot = MakeBot();
  // "name" is not a known order, so it is stored as "created" and the call still succeeds.
  ASSERT_TRUE(chat_->bots().UpdateBotSessionSort(bot.id, "name"));
  auto raw = base::ParseJson(ReadText(Workspace() / bot.id / "bot.json"));
  EXPECT_EQ((*raw)["sessionSortBy"], "created");
  ASSERT_TRUE(chat_->bots().UpdateBotSessionSort(bot.id, "updated"));
  raw = base::ParseJson(ReadText(Workspace() / bot.id / "bot.json"));
  EXPECT_EQ((*raw)["sessionSortBy"], "updated");
  EXPECT_EQ((*raw)["last_active_at"], bot.last_active_at) << "the sort order is not activity";

  auto missing = chat_->bots().TouchBotActive("nobody");
  ASSERT_FALSE(missing);
  // The wording differs from GetBot's "bot not found: " for the same situation, so callers cannot
  // match one text for both.
  EXPECT_TRUE(missing.error().text().starts_with("read bot config: "));

  ASSERT_TRUE(chat_->bots().OpenBotWorkspace(bot.id));
  // An empty identifier opens the folder that holds the bots instead of failing.
  ASSERT_TRUE(chat_->bots().OpenBotWorkspace(""));
  EXPECT_EQ(opened_, (std::vector<std::string>{(Workspace() / bot.id).string(), Workspace().string()}));
}

TEST_F(BotsTest, DeleteBotStopsItsTurnsFirstAndRemovesOnlyItsFolder) {
  auto bot = MakeBot();
  auto other = MakeBot("Other");
  auto session = MakeSession(bot.id);
  // A running turn of the bot; its cancel ends it, as the turn's own thread would.
  auto& registry = chat_->core().registry();
  const std::string key = TurnRegistry::Key(bot.id, session.id);
  // Declared before it is assigned because the callback must pass this same pointer to Unregister.
  // The capture by reference matters: a copy taken while the callback is built would still be
  // null.
  std::shared_ptr<ChatStreamControl> control;
  control = std::make_shared<ChatStreamControl>([&] { registry.Unregister(key, control); });
  registry.Register(key, control);

  ASSERT_TRUE(chat_->bots().DeleteBot(bot.id));
  EXPECT_TRUE(control->isStopped());
  EXPECT_FALSE(registry.IsRegistered(key));
  EXPECT_EQ(StoppedOwners(), std::vector<std::string>{key + "!"});
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].first, "chat:stopped");
  EXPECT_FALSE(fs::exists(Workspace() / bot.id));
  EXPECT_TRUE(fs::exists(Workspace() / other.id / "bot.json"));

  // Deleting is not repeatable: once the folder is gone, the same call reports an error.
  auto again = chat_->bots().DeleteBot(bot.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "bot not found: " + bot.id);
}

TEST_F(BotsTest, ManagedCodeProjectsArePresentedAsCodeBots) {
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  fs::path code_dir = Special() / std::string(specialassistants::kCodeAssistantID);
  auto code = base::ParseJson(ReadText(code_dir / "bot.json"));
  (*code)["model"] = "openai/gpt-b";
  (*code)["securityLevel"] = "strict";
  (*code)["mcpPolicy"] = {{"fs", "ALLOW"}};
  WriteText(code_dir / "bot.json", base::DumpJson(*code, 2));
  fs::path repo = UserDir() / "repo";
  ASSERT_TRUE(base::MkdirAll(repo));
  WriteText(code_dir / "projects" / "projects.json",
            Json{{"version", 1},
                 {"projects", Json::array({Json{{"id", "p-1"}, {"bot_id", "pb-1"}, {"name", " Site "},
                                                {"repo_path", repo.string()}, {"updated_at", "2026-05-01T00:00:00Z"}}})}}
                .dump());

  // The project is asked for by its bot_id, but its folder is named after its id. The runtime
  // folder is the code assistant's own, shared by its projects.
  EXPECT_EQ(BotDirForUser(user_, "pb-1"), code_dir / "projects" / "p-1");
  EXPECT_EQ(BotRuntimeDirForUser(user_, "p-1"), code_dir);
  auto cfg = chat_->bots().LoadBotConfig("pb-1");
  ASSERT_TRUE(cfg) << cfg.error().text();
  // The project's name is trimmed, its update time serves as the last activity, and model, level
  // and policy come from the code assistant's profile.
  EXPECT_EQ(cfg->id, "pb-1");
  EXPECT_EQ(cfg->name, "Site");
  EXPECT_EQ(cfg->agentType, "code");
  EXPECT_EQ(cfg->model, "openai/gpt-b") << "the code assistant's model when the project has none";
  EXPECT_EQ(cfg->securityLevel, "strict");
  EXPECT_EQ(cfg->repoPath, repo.string());
  EXPECT_EQ(cfg->mcpPolicy, (std::map<std::string, std::string>{{"fs", "allow"}}));
  EXPECT_EQ(cfg->last_active_at, "2026-05-01T00:00:00Z");
  // A project has no profile of its own for the bot operations.
  EXPECT_TRUE(chat_->bots().GetBot("p-1").error().text().starts_with("bot not found: "));
  EXPECT_EQ(chat_->bots().DeleteBot("p-1").error().text(), "bot not found: p-1");

  // The code assistant's shipped level is no choice of the user's: the project keeps "confirm".
  (*code)["securityLevel"] = specialassistants::kShippedSecurityLevel;
  WriteText(code_dir / "bot.json", base::DumpJson(*code, 2));
  // Compare "strict" above, which did reach the project: a level that differs from the shipped one
  // is passed on, while the shipped one is ignored.
  EXPECT_EQ(chat_->bots().LoadBotConfig("p-1")->securityLevel, "confirm");
  // Without the code assistant's profile the project keeps "confirm".
  fs::remove(code_dir / "bot.json");
  EXPECT_EQ(chat_->bots().LoadBotConfig("p-1")->securityLevel, "confirm");
}

// The code assistant's folder holds its managed projects and their sessions: their running
// turns stop before the folders go, whichever identifier the page used for the project.
TEST_F(BotsTest, DeleteBotOfTheCodeAssistantStopsItsProjectsTurnsFirst) {
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  const std::string code_id(specialassistants::kCodeAssistantID);
  fs::path code_dir = Special() / code_id;
  WriteText(code_dir / "projects" / "projects.json",
            Json{{"version", 1},
                 {"projects", Json::array({Json{{"id", "p-1"}, {"bot_id", "pb-1"}}, Json{{"id", "p-2"}}})}}.dump());
  auto& registry = chat_->core().registry();
  struct Running {
    std::string key;
    std::shared_ptr<ChatStreamControl> control;
    bool folder_there_at_stop = false;
  };
  // Sized once and never grown, because each callback keeps a reference to its element and a
  // reallocation would leave it dangling.
  std::vector<Running> turns(3);
  // One turn for each way to reach the folder: a project by its bot_id, a project that has no
  // bot_id by its id, and the code assistant itself.
  const std::string keys[] = {TurnRegistry::Key("pb-1", "s1"), TurnRegistry::Key("p-2", "s2"),
                              TurnRegistry::Key(code_id, "s3")};
  for (size_t i = 0; i < turns.size(); ++i) {
    Running& t = turns[i];
    t.key = keys[i];
    t.control = std::make_shared<ChatStreamControl>([&registry, &t, code_dir] {
      // Records the order of events. After DeleteBot the folder is gone either way, so only a look
      // from inside the stop shows that the turns ended first.
      t.folder_there_at_stop = fs::exists(code_dir / "projects");
      registry.Unregister(t.key, t.control);
    });
    registry.Register(t.key, t.control);
  }

  ASSERT_TRUE(chat_->bots().DeleteBot(code_id));
  for (const Running& t : turns) {
    EXPECT_TRUE(t.control->isStopped()) << t.key;
    EXPECT_TRUE(t.folder_there_at_stop) << t.key;
    EXPECT_FALSE(registry.IsRegistered(t.key)) << t.key;
  }
  EXPECT_FALSE(fs::exists(code_dir));
}

TEST_F(BotsTest, RepositoryPathRules) {
  // A blank path means no repository and is not an error.
  EXPECT_EQ(*NormalizeRepoPath("  "), "");
  fs::path folder = UserDir() / "a b";
  ASSERT_TRUE(base::MkdirAll(folder));
  // The scheme is removed and %20 decoded to a space, so the result is a plain path to the folder
  // just created.
  EXPECT_EQ(*NormalizeRepoPath("file://" + (UserDir() / "a%20b").string()), folder.string());
  WriteText(UserDir() / "file.txt", "x");
  EXPECT_EQ(NormalizeRepoPath((UserDir() / "file.txt").string()).error().text(), "repo path is not a directory");
  // Only "special" selects the special assistants' root; another word, such as "anything" below,
  // falls to the workspace. The identifier is trimmed before it becomes a folder name.
  EXPECT_EQ(*EnsureDefaultRepoPath(user_, "special", " p-9 "), (Special() / "p-9" / "tmp").string());
  EXPECT_EQ(*EnsureDefaultRepoPath(user_, "anything", "b-9"), (Workspace() / "b-9" / "tmp").string());
  EXPECT_TRUE(IsDir(Workspace() / "b-9" / "tmp"));
}

}  // namespace
}  // namespace kelvanto::chat
