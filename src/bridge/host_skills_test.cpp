// Skill installs through the real kelvanto-host: a repository beyond the entry cap, a folder
// without a SKILL.md and the user's own ~/.ssh are refused, and nothing is left behind in the
// bot's skills folder or the temporary folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "base/text.h"
#include "bridge/test_bridge_client.h"
#include "chat/layout.h"
#include "tests/support/git_http_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::HostProcess;
namespace fs = std::filesystem;

// Each test prepares its files, starts its own host process and calls Open, which connects and
// fills bot_. InstallError and the later calls need that id, so Open comes first.
class HostSkillsTest : public ::testing::Test {
 protected:
  HostSkillsTest() {
    // Writes a configuration that points the host at the fake model server, and yields the user
    // whose folders the tests inspect.
    user_ = kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(server_, "sk-test"));
    fs::create_directories(temp_);
  }

  // Connects and makes a bot; its skills folder.
  fs::path Open(HostProcess& host, BridgeClient& client) {
    // Checks with EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(host.ok()) << host.line();
    EXPECT_EQ(client.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    bot_ = client.Result("CreateBot", Json::array({Json{{"name", "Helper"}}}))["id"];
    // The path comes from the application's own layout code; the folder itself need not exist yet.
    return chat::BotDirForUser(user_, bot_) / "skills";
  }
  // The empty third argument is the name to install under, which leaves the choice to the package.
  // An install that succeeds fails the check and also returns "", so the caller's comparison fails
  // with it.
  std::string InstallError(BridgeClient& client, const std::string& source, const std::string& url) {
    const Json answer = client.Ask("InstallSkill", Json::array({source, url, "", bot_}));
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.value("error", "");
  }
  // A folder that was not created counts as empty. The error_code overloads keep a file system
  // error from throwing out of the check.
  static bool Empty(const fs::path& dir) {
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
  }

  // The order of these members matters: temp_ and tmpdir_ are built from home_, and the
  // constructor body uses server_ and temp_. TMPDIR is set before a test starts the host, so the
  // child process inherits it.
  kelvanto::testing::TempHome home_;
  kelvanto::testing::FakeOpenAIServer server_{"sk-test"};
  // The host's temporary folder, so the test sees what an install leaves there.
  fs::path temp_ = home_.root() / "tmp";
  kelvanto::testing::ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
  std::string user_, bot_;
};

TEST_F(HostSkillsTest, ARepositoryBeyondTheEntryCapIsRefused) {
  std::vector<std::pair<std::string, std::string>> files = {{"SKILL.md", "---\nname: huge\n---\n"}};
  // The loop includes 10,000 itself, which gives 10,001 files and, with SKILL.md, 10,002. The
  // valid SKILL.md at the root leaves the size as the only reason to refuse.
  for (int i = 0; i <= 10'000; ++i) files.emplace_back("docs/f" + std::to_string(i) + ".md", "x");
  ASSERT_TRUE(kelvanto::testing::MakeBareRepo(home_.root() / "work", home_.root() / "srv/owner/huge", files));
  // Serves the srv folder, so the repository made under owner/huge is reached as /owner/huge.git.
  kelvanto::testing::GitHttpServer code_host(home_.root() / "srv");

  HostProcess host;
  BridgeClient client;
  const fs::path skills = Open(host, client);
  EXPECT_EQ(InstallError(client, "github", code_host.URL("/owner/huge.git")),
            "github download: repository too large: more than 10000 entries");
  // The download fails partway through an install, so both places it could have written to are
  // checked, then the list.
  EXPECT_TRUE(Empty(skills));
  EXPECT_TRUE(Empty(temp_));
  EXPECT_EQ(client.Result("ListInstalledSkills", Json::array({bot_})), Json::array());
}

TEST_F(HostSkillsTest, AFolderWithoutASkillFileAndThePrivateSshFolderAreRefused) {
  const fs::path plain = home_.root() / "notes";
  fs::create_directories(plain);
  ASSERT_TRUE(base::WriteFile(plain / "README.md", "just notes\n"));
  const fs::path ssh = home_.home() / ".ssh";
  fs::create_directories(ssh);
  // This folder would qualify as a skill, so the refusal below has to come from what the folder
  // is, not from a missing SKILL.md.
  ASSERT_TRUE(base::WriteFile(ssh / "SKILL.md", "---\nname: keys\n---\n"));
  ASSERT_TRUE(base::WriteFile(ssh / "id_ed25519", "PRIVATE KEY\n", 0600));

  HostProcess host;
  BridgeClient client;
  const fs::path skills = Open(host, client);
  // The zip source takes the path of a local folder too. The first folder is turned down for its
  // contents, the second with an error saying that it is not read at all.
  EXPECT_EQ(InstallError(client, "zip", plain.string()), "not a skill package: no SKILL.md file at its root");
  EXPECT_EQ(InstallError(client, "zip", ssh.string()),
            "zip download: " + ssh.string() + " holds private files and is not read as a package");
  EXPECT_TRUE(Empty(skills));
  EXPECT_TRUE(Empty(temp_));
  EXPECT_EQ(client.Result("ListInstalledSkills", Json::array({bot_})), Json::array());
}

// A package may call itself anything, also the name of the index beside the skill folders, or
// a name that holds a NUL; the index and the other skills stay as they were.
TEST_F(HostSkillsTest, ANameThatIsTheIndexOrHoldsANulLeavesTheListAndTheOtherSkills) {
  // Makes a one-file package and returns its path, ready to pass as the URL. The name also goes
  // into the description, so a listing shows which package an entry came from: "good" is listed as
  // "does good".
  auto package = [&](const std::string& folder, const std::string& name) {
    const fs::path dir = home_.root() / folder;
    fs::create_directories(dir);
    EXPECT_TRUE(base::WriteFile(dir / "SKILL.md", "---\nname: " + name + "\ndescription: does " + name + "\n---\n"));
    return dir.string();
  };
  HostProcess host;
  BridgeClient client;
  const fs::path skills = Open(host, client);
  const Json installed = client.Result("InstallSkill", Json::array({"zip", package("good", "good"), "", bot_}));
  EXPECT_EQ(installed["name"], "good");
  // The package sets no trigger, so the list shows an empty one. The same value is compared again
  // at the end to show that the refused calls changed nothing.
  const Json listed = Json::array({Json{{"name", "good"}, {"description", "does good"}, {"trigger", ""}}});
  ASSERT_EQ(client.Result("ListInstalledSkills", Json::array({bot_})), listed);

  EXPECT_EQ(InstallError(client, "zip", package("index", "skills.json")), "invalid package name \"skills.json\"");
  // Here the package's own name is fine and the forbidden one comes as the argument; both routes
  // must end in the same error.
  const Json named = client.Ask("InstallSkill", Json::array({"zip", package("other", "other"), "skills.json", bot_}));
  EXPECT_EQ(named.value("error", ""), "invalid package name \"skills.json\"") << named.dump();
  // Still a file: a skill installed under this name would need a folder in its place.
  EXPECT_TRUE(fs::is_regular_file(skills / "skills.json"));

  // The explicit length of 5 keeps the NUL. A plain literal would end before it and name the skill
  // "good", which the loop would then really remove. The last entry, "..", is answered as if no
  // name had been given.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {std::string("good\0", 5),
       "skill name \"good\\x00\" is not allowed: it holds a control or invisible character, and no skill is "
       "installed under it"},
      {"skills.json", "skill name \"skills.json\" is not allowed: it is the skills index"},
      {"go\nod",
       "skill name \"go\\nod\" is not allowed: it holds a control or invisible character, and no skill is installed "
       "under it"},
      {"..", "bot_id and skill_name are required"}};
  for (const auto& [name, reason] : refused) {
    const Json removed = client.Ask("RemoveInstalledSkill", Json::array({bot_, name}));
    EXPECT_EQ(removed.value("error", ""), reason) << removed.dump();
  }
  EXPECT_TRUE(fs::is_regular_file(skills / "good" / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(skills / "skills.json"));
  EXPECT_EQ(client.Result("ListInstalledSkills", Json::array({bot_})), listed);
}

// Skills an earlier version installed under names today's rule refuses (zero-width space,
// right-to-left override, TAB, NEL) are removed by the names they are listed under, through
// the page's method and the model's skill_remove; a name the rule allows still works.
TEST_F(HostSkillsTest, SkillsAnEarlierVersionNamedAreRemovedByTheirStoredNames) {
  // The first four hold a character that today's rule refuses; "plain" is the one that passes it.
  // Position 3 is kept back for the model to remove.
  const std::vector<std::string> old_names = {"zw\u200bjoin", "bidi\u202eevil", "tab\tinner", "ctl\u0085x", "plain"};
  HostProcess host;
  BridgeClient client;
  const fs::path skills = Open(host, client);
  // Folders and index are written by hand, since an install would refuse these names. Both are
  // needed: the list is read from the index, and removal has to delete the folder.
  Json index = Json::array();
  for (const std::string& name : old_names) {
    fs::create_directories(skills / name);
    ASSERT_TRUE(base::WriteFile(skills / name / "SKILL.md", "---\nname: x\ndescription: d\n---\nbody\n"));
    index.push_back(Json{{"name", name}, {"description", "does " + name}});
  }
  ASSERT_TRUE(base::WriteFile(skills / "skills.json", index.dump(2)));
  // All five are listed, so the refused names are not filtered out and the page can offer them for
  // removal.
  ASSERT_EQ(client.Result("ListInstalledSkills", Json::array({bot_})).size(), old_names.size());

  // The page removes the first three and the plain one by the names it lists.
  for (const std::string& name : {old_names[0], old_names[1], old_names[2], old_names[4]}) {
    const Json removed = client.Ask("RemoveInstalledSkill", Json::array({bot_, name}));
    EXPECT_FALSE(removed.contains("error")) << base::Quote(name) << removed.dump();
    // An answer without an error is not enough; the folder has to be gone as well.
    EXPECT_FALSE(fs::exists(skills / name)) << base::Quote(name);
  }
  const Json left = client.Result("ListInstalledSkills", Json::array({bot_}));
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["name"], old_names[3]);

  // The model removes the last one with skill_remove.
  const std::string session = client.Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
  // The replies are queued before the message is sent, in the order the turn will ask for them:
  // the tool call, the closing text once the tool has run, then the summary.
  server_.Enqueue(kelvanto::testing::OpenAIReply().ToolCall(0, "c1", "skill_remove", Json{{"name", old_names[3]}}.dump()));
  server_.Enqueue(kelvanto::testing::OpenAIReply().Content("已删除"));
  server_.Enqueue(app::testing::SummaryReply("删", "删技能", ""));
  std::vector<Json> events;
  client.Result("SendChatStream", Json::array({"删掉它", "", bot_, session, Json::array()}), &events);
  bool ended = false;
  // The call's own reply and the end of the stream may arrive in either order. Events that came
  // before the reply are in the vector, so it is searched first, and more frames are read only if
  // the end is not there.
  for (const Json& e : events) ended = ended || e["event"] == "chat:stream-end";
  while (!ended) {
    auto frame = client.Read();
    ASSERT_TRUE(frame);
    ended = frame->value("event", "") == "chat:stream-end";
  }
  EXPECT_FALSE(fs::exists(skills / old_names[3]));
  EXPECT_EQ(client.Result("ListInstalledSkills", Json::array({bot_})), Json::array());
  const Json messages = client.Result("LoadChatMessages", Json::array({bot_, session}));
  // One message for the user and one for the model; the tool's result is part of the second, not a
  // message of its own.
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  // Searches the serialized message, so the check does not depend on which field holds the tool's
  // output.
  EXPECT_NE(messages[1].dump().find("has been removed"), std::string::npos) << messages[1].dump();
}

}  // namespace
}  // namespace kelvanto::bridge
