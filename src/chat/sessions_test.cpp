/*
 * Exercises the session calls against real folders in the fixture's workspace, then the model and
 * MCP key rules on bare configs. The fixture tests make sessions through the public calls, often
 * alter session.json by hand, and check both the returned value and the file, since a repair must
 * reach both. Time comes from the fixture's clock, which the tests set or advance where titles or
 * order depend on it. The rule tests at the end need no fixture, because those functions work from
 * the config alone.
 */
#include <gtest/gtest.h>

#include "chat/chat_test_fixture.h"
#include "chat/layout.h"
#include "chat/session_rules.h"
#include "specialassistants/specialassistants.h"

namespace kelvanto::chat {
namespace {

using namespace chat::testing;
using kelvanto::testing::LocalTime;

using SessionsTest = ChatTest;

// Gives the keys in the order the JSON object holds them, so a comparison with a list also checks
// the order in the file.
std::vector<std::string> SessionKeys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks the whole path of a new session, from trimmed title to the bytes on disk, and then the
// bots that get no MCP services and the two refusals.
TEST_F(SessionsTest, CreateWritesSessionJsonInKeyOrderWithTheBotsDefaults) {
  auto bot = MakeBot();
  auto s = MakeSession(bot.id, "  Plan  ");
  EXPECT_EQ(s.title, "Plan");
  EXPECT_EQ(s.model, "openai/gpt-a") << "the primary model";
  EXPECT_EQ(s.outputPath, (Workspace() / bot.id / "tmp").string());
  // Creating the session must also create its output folder, which lies in the bot's workspace and
  // not in the session's own folder.
  EXPECT_TRUE(IsDir(s.outputPath));
  EXPECT_EQ(s.mcpServers, (std::vector<std::string>{"filesystem", "literature-library", "schedule_mcp"}));
  fs::path file = BotSessionDirForUser(user_, bot.id, s.id) / "session.json";
  auto saved = base::ParseJson(ReadText(file));
  ASSERT_TRUE(saved);
  // Compared as an ordered list: a key that is added, dropped or moved in the written record fails
  // here.
  EXPECT_EQ(SessionKeys(*saved), (std::vector<std::string>{"id", "bot_id", "title", "desc", "name_locked", "token_total",
                                                     "response_total", "model", "outputPath", "codeMode",
                                                     "mcpServers", "scrollPos", "created_at", "updated_at"}));
  // Looks at the written form, because 0 and 0.0 would compare equal as numbers.
  EXPECT_EQ((*saved)["scrollPos"].dump(), "0");
  // Parsing and dumping again with an indent of two must give the very same text, which pins the
  // layout of the file and not only its content.
  EXPECT_EQ(ReadText(file), base::DumpJson(*saved, 2));

  // Code bots and special assistants start without MCP services.
  auto code = MakeBot("Coder", "code");
  EXPECT_TRUE(MakeSession(code.id).mcpServers.empty());
  // The special assistants have to be set up first; otherwise creating a session for one would end
  // in "bot not found".
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  auto ppt = MakeSession(std::string(specialassistants::kPPTAssistantID));
  EXPECT_TRUE(ppt.mcpServers.empty());
  EXPECT_EQ(ppt.outputPath, (Special() / std::string(specialassistants::kPPTAssistantID) / "tmp").string());

  EXPECT_EQ(chat_->sessions().CreateChatSession({"", "", ""}).error().text(), "bot_id is required");
  // The identifier is well formed but has neither a managed project nor a bot config file behind
  // it.
  EXPECT_EQ(chat_->sessions().CreateChatSession({"ghost", "", ""}).error().text(), "bot not found: ghost");
}

// The pre-filled provider without a key is the default while the user's own server has one:
// a new session takes the server's model, and sessions made before keep theirs.
TEST_F(SessionsTest, ANewSessionSkipsADefaultModelWithoutAKey) {
  auto bot = MakeBot();
  // Made while the primary is still what a new session gets, so it can show later that the stored
  // choice survives the config change.
  auto before = MakeSession(bot.id);
  ASSERT_EQ(before.model, "openai/gpt-a");
  config::ProviderConfig mine;
  mine.name = "mine";
  mine.models = {"alpha-1"};
  mine.apiKey = "sk-mine";
  {
    std::lock_guard lock(mu_);
    // The config is copied, extended and swapped in under the fixture's mutex, so code that still
    // holds the old pointer goes on with unchanged values.
    auto next = std::make_shared<config::Config>(*cfg_);
    next->providers.list.push_back(mine);
    cfg_ = next;
  }
  // The new provider has a key and the primary's provider has none, so its model is now preferred
  // for new sessions.
  EXPECT_EQ(MakeSession(bot.id).model, "mine/alpha-1");
  // Listing is the step that could replace a stored model. The old one is still configured, so it
  // has to stay.
  auto listed = chat_->sessions().ListChatSessions(bot.id);
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) {
    if (s.id == before.id) {
      EXPECT_EQ(s.model, "openai/gpt-a") << "a stored session keeps its model";
    }
  }
}

// The number in a default title is one above the highest already used on the same day, not the
// count of sessions.
TEST_F(SessionsTest, DefaultTitlesCountWithinTheDay) {
  auto bot = MakeBot();
  // The clock fixes the day that counts. Of the four titles below, "20260501-2" and "20260501- 9
  // notes" give 2 and 9; the one from the day before and the one ending in "x" give nothing.
  clock_.Set(LocalTime(2026, 5, 1, 9, 0, 0));
  MakeSession(bot.id, "20260501-2");
  MakeSession(bot.id, "20260501- 9 notes");
  MakeSession(bot.id, "20260430-50");
  MakeSession(bot.id, "20260501-x");
  // One above 9. The title made here is itself counted by the next call, which gives 11.
  EXPECT_EQ(MakeSession(bot.id).title, "20260501-10");
  EXPECT_EQ(MakeSession(bot.id).title, "20260501-11");
  // One second past midnight is a new day, so counting starts again at 1.
  clock_.Set(LocalTime(2026, 5, 2, 0, 0, 1));
  EXPECT_EQ(MakeSession(bot.id).title, "20260502-1");
  EXPECT_EQ(MakeSession(bot.id).title, "20260502-2");
}

TEST_F(SessionsTest, ListingRepairsStaleSettingsAndSortsByChange) {
  auto bot = MakeBot();
  auto older = MakeSession(bot.id, "older");
  // Gives the two sessions different change times; with equal ones the order would depend on the
  // folder walk.
  clock_.Advance(std::chrono::seconds(10));
  auto newer = MakeSession(bot.id, "newer");
  fs::path file = BotSessionDirForUser(user_, bot.id, older.id) / "session.json";
  // The record is spoiled by hand in three ways at once: a removed and a repeated MCP key, an
  // unknown model, and an output path of "out" inside the session's own folder.
  auto raw = base::ParseJson(ReadText(file));
  (*raw)["mcpServers"] = Json::array({"gone", "filesystem", "filesystem"});
  (*raw)["model"] = "removed/model";
  (*raw)["outputPath"] = (BotSessionDirForUser(user_, bot.id, older.id) / "out").string();
  (*raw)["extra"] = "kept";
  WriteText(file, base::DumpJson(*raw, 2));
  // Half a JSON object in a folder of its own. It must neither show up in the list nor make the
  // call fail.
  WriteText(BotSessionsDirForUser(user_, bot.id) / "damaged" / "session.json", "{");

  auto list = chat_->sessions().ListChatSessions(bot.id);
  ASSERT_TRUE(list);
  // Two entries, not three: the damaged folder is skipped.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, newer.id);
  const ChatSessionConfig& fixed = (*list)[1];
  EXPECT_EQ(fixed.mcpServers, std::vector<std::string>{"filesystem"});
  EXPECT_EQ(fixed.model, "openai/gpt-a");
  EXPECT_EQ(fixed.outputPath, (Workspace() / bot.id / "tmp").string());
  // Read again from disk, because the repaired values in the returned list alone would not show
  // that they were saved.
  auto on_disk = base::ParseJson(ReadText(file));
  EXPECT_EQ((*on_disk)["mcpServers"], Json::array({"filesystem"}));
  EXPECT_EQ((*on_disk)["model"], "openai/gpt-a");
  EXPECT_EQ((*on_disk)["updated_at"], older.updated_at) << "listing rewrites do not move the change time";
  // A record that cannot be decoded is left byte for byte, so nothing in it is lost by listing.
  EXPECT_EQ(ReadText(BotSessionsDirForUser(user_, bot.id) / "damaged" / "session.json"), "{");

  // Paths compare with their case here: "Out" is another folder and stays.
  std::string other_case = (BotSessionDirForUser(user_, bot.id, older.id) / "OUT").string();
  (*on_disk)["outputPath"] = other_case;
  WriteText(file, base::DumpJson(*on_disk, 2));
  list = chat_->sessions().ListChatSessions(bot.id);
  // The only difference to the path repaired above is the case of the last part, which here is
  // enough for it to be kept.
  EXPECT_EQ((*list)[1].outputPath, other_case);
  EXPECT_TRUE(IsDir(other_case)) << "the session's folder is created";

  EXPECT_TRUE(chat_->sessions().ListChatSessions("")->empty());
  // The bot does not exist and so has no sessions folder; that is an empty list too, not an error.
  EXPECT_TRUE(chat_->sessions().ListChatSessions("no-bot")->empty());
}

// Covers both places that apply the schedule defaults: creating a session and listing sessions
// whose primary was changed by hand.
TEST_F(SessionsTest, ScheduleAssistantSessionsAreTitledAndLocked) {
  ASSERT_TRUE(chat_->repair().EnsureSpecialAssistantsOnStart(user_));
  const std::string schedule(specialassistants::kScheduleAssistantID);
  auto first = MakeSession(schedule, "mine");
  // The title asked for, "mine", is overridden at creation.
  EXPECT_EQ(first.title, kSchedulePrimaryTitle);
  EXPECT_TRUE(first.name_locked);
  // With no locked primary, listing renames and locks the newest session.
  fs::path file = BotSessionDirForUser(user_, schedule, first.id) / "session.json";
  auto raw = base::ParseJson(ReadText(file));
  (*raw)["title"] = "renamed";
  (*raw)["name_locked"] = false;
  WriteText(file, base::DumpJson(*raw, 2));
  // Neither title nor lock matches any more, so the search finds no primary and falls back to the
  // first entry, which is the only one.
  auto list = chat_->sessions().ListChatSessions(schedule);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, kSchedulePrimaryTitle);
  // Read from the file, since the returned entry gets its defaults even when the save fails.
  EXPECT_EQ((*base::ParseJson(ReadText(file)))["name_locked"], true);
}

// Runs the edits one after another on a single session, so the later checks also show that an edit
// leaves the other fields in place.
TEST_F(SessionsTest, EditingCountersLocksModelAndScroll) {
  auto bot = MakeBot();
  auto s = MakeSession(bot.id, "t");
  auto& sessions = chat_->sessions();
  UpdateSessionParams p;
  p.bot_id = bot.id;
  p.session_id = s.id;
  p.title = " New ";
  p.desc = " d ";
  // The name was not locked when this update began, so the new title is still taken and the lock
  // applies from then on.
  p.name_locked = true;
  auto updated = sessions.UpdateChatSession(p);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->title, "New");
  EXPECT_TRUE(updated->name_locked);
  // Unlocking and renaming at once keeps the old title: the stored lock decides first.
  p.title = "Other";
  p.desc = "";
  p.name_locked = false;
  updated = sessions.UpdateChatSession(p);
  // The lock set by the first update is still stored when the title is decided, so "Other" is
  // ignored, and only then is the lock lifted.
  EXPECT_EQ(updated->title, "New");
  EXPECT_FALSE(updated->name_locked);
  EXPECT_FALSE(*sessions.IsSessionNameLocked(bot.id, s.id));

  // The token total goes from 0 to 200, then from 200 - 500 to 0, then to INT64_MAX.
  ASSERT_TRUE(sessions.IncrementSessionStats(bot.id, s.id, 200, 1));
  ASSERT_TRUE(sessions.IncrementSessionStats(bot.id, s.id, -500, 0));
  ASSERT_TRUE(sessions.IncrementSessionStats(bot.id, s.id, INT64_MAX, INT64_MAX));
  auto raw = base::ParseJson(ReadText(BotSessionDirForUser(user_, bot.id, s.id) / "session.json"));
  EXPECT_EQ((*raw)["token_total"], INT64_MAX);
  // Here the total was 1 before INT64_MAX was added, so the sum overflows and is held at the
  // maximum.
  EXPECT_EQ((*raw)["response_total"], INT64_MAX);

  ASSERT_TRUE(sessions.UpdateSessionScrollPos(bot.id, s.id, 0.57));
  raw = base::ParseJson(ReadText(BotSessionDirForUser(user_, bot.id, s.id) / "session.json"));
  // The written text is checked, so the position must be saved in its short form without rounding
  // noise.
  EXPECT_EQ((*raw)["scrollPos"].dump(), "0.57");
  EXPECT_TRUE(sessions.UpdateSessionScrollPos("", "", 1)) << "nothing to do";

  // Blanks around a key, a key that nobody offers and a repeated one in a single call; the result
  // is checked through the next call's record.
  ASSERT_TRUE(sessions.UpdateSessionMcps(bot.id, s.id, {" schedule_mcp ", "unknown", "schedule_mcp"}));
  auto model = sessions.UpdateSessionModel(bot.id, s.id, "openai/gpt-b");
  EXPECT_EQ(model->model, "openai/gpt-b");
  // The model update read the record afresh and wrote it whole, so the selection saved just before
  // must still be in it.
  EXPECT_EQ(model->mcpServers, std::vector<std::string>{"schedule_mcp"});
  // A requested model nobody lists gives the primary and replaces the stored one.
  EXPECT_EQ(sessions.ResolveSessionModelForTurn(bot.id, s.id, "nobody/x"), "openai/gpt-a");
  raw = base::ParseJson(ReadText(BotSessionDirForUser(user_, bot.id, s.id) / "session.json"));
  EXPECT_EQ((*raw)["model"], "openai/gpt-a");

  // Holds calls that must fail with the start of their error text. Only the prefix is compared,
  // because the rest comes from the underlying read error.
  struct Missing {
    Status status;
    const char* want_prefix;
  } missing[] = {
      {sessions.IncrementSessionStats("", s.id, 1, 0), "bot_id and session_id are required"},
      {sessions.IncrementSessionStats(bot.id, "nope", 1, 0), "session not found: "},
      {sessions.UpdateSessionMcps(bot.id, "nope", {}), "session not found: "},
      {[&]() -> Status {
         // Turns the Result<bool> into a Status so that it fits the table. This call uses its own
         // prefix, "read session: ", in place of the usual one.
         KV_TRY(sessions.IsSessionNameLocked(bot.id, "nope"));
         return Ok();
       }(),
       "read session: "},
  };
  for (const auto& m : missing) {
    ASSERT_FALSE(m.status);
    EXPECT_TRUE(m.status.error().text().starts_with(m.want_prefix)) << m.status.error().text();
  }
}

TEST_F(SessionsTest, DeleteStopsTheTurnAndKeepsTheOutputFolder) {
  auto bot = MakeBot();
  auto s = MakeSession(bot.id);
  // The file lies in the output folder, which several sessions of the bot share, so deleting one
  // session must not take it along.
  WriteText(fs::path(s.outputPath) / "report.md", "kept");
  auto& registry = chat_->core().registry();
  const std::string key = TurnRegistry::Key(bot.id, s.id);
  // Declared before it is assigned, because the callback captures the variable by reference and
  // passes this same control to Unregister.
  std::shared_ptr<ChatStreamControl> control;
  control = std::make_shared<ChatStreamControl>([&] { registry.Unregister(key, control); });
  registry.Register(key, control);

  ASSERT_TRUE(chat_->sessions().DeleteChatSession(bot.id, s.id));
  // Shows that the delete call reached the registered turn and did not just remove the folder.
  EXPECT_TRUE(control->isStopped());
  // Checked before waiting for the remover: the session's folder must be gone from its place as
  // soon as the call returns.
  EXPECT_FALSE(fs::exists(BotSessionDirForUser(user_, bot.id, s.id)));
  // The rest of the folder goes in the background.
  ASSERT_TRUE(chat_->core().remover().WaitIdle(std::chrono::seconds(20)));
  // Looks at the parent folder, so leftovers under another name would be noticed as well.
  EXPECT_TRUE(fs::is_empty(BotSessionsDirForUser(user_, bot.id))) << "something of the session was left";
  EXPECT_EQ(ReadText(fs::path(s.outputPath) / "report.md"), "kept");
  // A second delete finds no record and says so.
  EXPECT_EQ(chat_->sessions().DeleteChatSession(bot.id, s.id).error().text(), "session not found: " + s.id);
  EXPECT_EQ(chat_->sessions().DeleteChatSession(bot.id, "").error().text(), "bot_id and session_id are required");
}

TEST(SessionRules, DiscoverableKeysAndModels) {
  config::Config cfg = config::DefaultConfig();
  // The default config's own entries are removed, so that only the keys added below and the
  // built-in ones can appear.
  cfg.mcpServers.clear();
  cfg.mcpServices.clear();
  cfg.mcpServers[" web "] = {};
  cfg.mcpServices["literature_mcp"] = {};
  cfg.mcpServices["zeta"] = {};
  // The result is sorted and trimmed and joins both maps. "literature_mcp" is shown as
  // "literature-library", and "schedule_mcp" is there although neither map holds it.
  EXPECT_EQ(DiscoverableMcpServiceKeys(cfg),
            (std::vector<std::string>{"literature-library", "schedule_mcp", "web", "zeta"}));
  cfg.providers.list.resize(2);
  cfg.providers.list[0].name = " p ";
  cfg.providers.list[0].models = {" m "};
  cfg.providers.list[1].models = {"x"};
  // Spaces are put around the provider, the model and the primary alike, so the matches below work
  // only if each of them is trimmed.
  cfg.agents.defaults.model.primary = " p/m ";
  EXPECT_TRUE(IsConfiguredChatModel(cfg, "p/m"));
  EXPECT_FALSE(IsConfiguredChatModel(cfg, "P/m")) << "case counts";
  // The second provider lists "x" but has an empty name, so no reference can point to it.
  EXPECT_FALSE(IsConfiguredChatModel(cfg, "/x")) << "a provider needs a name";
  EXPECT_EQ(ResolveChatModel(cfg, " p/m "), "p/m");
  // A reference that matches no provider gives the primary, in its trimmed form.
  EXPECT_EQ(ResolveChatModel(cfg, "other"), "p/m");
}

// A new session does not take a default model that cannot answer (its provider has no key)
// while another provider can; the primary stays whenever it can answer, or nothing can.
TEST(SessionRules, ANewSessionTakesAModelThatCanAnswer) {
  // Builds a provider with just the fields the choice depends on. The last argument is a reference
  // to a key stored elsewhere, which counts like a key given directly.
  const auto provider = [](std::string name, std::vector<std::string> models, std::string key, std::string ref = "") {
    config::ProviderConfig p;
    p.name = std::move(name);
    p.models = std::move(models);
    p.apiKey = std::move(key);
    p.apiKeyRef = std::move(ref);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<config::ProviderConfig> providers;
    std::string primary, want;
  };
  // Each row sets the providers and the primary against the expected choice. In "nothing can
  // answer" the second key is a single space, which counts as none, so the primary stays. In
  // "another provider can" the first listed model, "alpha", is taken.
  const Case cases[] = {
      {"the primary can answer", {provider("deepseek", {"flash"}, "k"), provider("mine", {"alpha"}, "k")},
       "deepseek/flash", "deepseek/flash"},
      {"a stored key counts", {provider("deepseek", {"flash"}, "", "providers/deepseek"), provider("mine", {"alpha"}, "k")},
       "deepseek/flash", "deepseek/flash"},
      {"nothing can answer", {provider("deepseek", {"flash"}, ""), provider("mine", {"alpha"}, " ")},
       "deepseek/flash", "deepseek/flash"},
      {"another provider can", {provider("deepseek", {"flash"}, ""), provider("mine", {"alpha", "beta"}, "k")},
       "deepseek/flash", "mine/alpha"},
      {"its default model", {provider("deepseek", {"flash"}, ""), [&] {
         auto p = provider(" mine ", {"alpha", "beta"}, "", "providers/mine");
         // With a default model set, "beta" is chosen although "alpha" comes first. The spaces
         // around the provider's name must not appear in the result.
         p.defaultModel = "beta";
         return p;
       }()},
       "deepseek/flash", "mine/beta"},
      {"no primary", {provider("mine", {"alpha"}, "k")}, "", "mine/alpha"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.providers.list = c.providers;
    cfg.agents.defaults.model.primary = c.primary;
    // The row's description is printed on failure, since the line number is the same for each
    // case.
    EXPECT_EQ(NewSessionModel(cfg), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kelvanto::chat
