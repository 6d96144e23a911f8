// Skills through the application: the model installs a package in a chat turn, and the skill
// manager's bound methods install, list, remove and scan a bot's skills.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_turn_test_util.h"
#include "app/streamed_app_test.h"
#include "chat/layout.h"
#include "chatturn/test_event_recorder.h"
#include "skills/skill_files.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/py_zip.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::chatturn::testing::EventRecorder;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Adds a small skill package to the streamed-chat fixture. Chat turns install into the bot's
// runtime folder, while the page's methods work on BotDir(), so each test has to look in the
// folder that belongs to its route.
class SkillsIntegrationTest : public StreamedAppTest {
 protected:
  SkillsIntegrationTest() {
    // Sets up the bot and session first, because BotDir() is made from bot_.
    StartWithBotAndSession();
    kelvanto::testing::PyZip()
        .File("review-main/SKILL.md",
              "---\nname: Code Review\ndescription: reviews code\ntools_doc: |\n  ## Review\n  Run `review`.\n---\n"
              "Steps.\n")
        .Write(zip_);
  }
  std::string CallError(std::string_view method, Json args) {
    auto r = b_.Call(method, args);
    // Success becomes "<ok>", so a call that should have been refused fails the comparison with a
    // readable value.
    return r ? "<ok>" : r.error().text();
  }
  fs::path BotDir() { return chat::BotDirForUser(config::DefaultUserUUID().value(), bot_); }

  // Made from the base fixture's home, which exists before this member is initialised; the
  // constructor body then writes the package there.
  fs::path zip_ = home_.root() / "review.zip";
};

TEST_F(SkillsIntegrationTest, SkillInstallInAChatTurnWritesPackageIndexAndBothBlocks) {
  // The "zip" source is given a plain local path as its url, so no web server is needed. The
  // replies that follow are the closing text and the turn's summary.
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", "skill_install",
                                         Json{{"source", "zip"}, {"url", zip_.string()}}.dump()));
  server_.Enqueue(OpenAIReply().Content("装好了"));
  server_.Enqueue(SummaryReply("装技能", "安装了技能", "装了 code-review"));
  Call("SendChatStream", Json::array({"装一个技能", "", bot_, session_, Json::array()}));
  ASSERT_TRUE(events_->WaitFor("sessions:refresh"));

  const fs::path ws = chat::BotRuntimeDirForUser(config::DefaultUserUUID().value(), bot_);
  // The archive's top folder "review-main" is dropped, and the folder name comes from the front
  // matter: "Code Review" becomes "code-review".
  EXPECT_TRUE(fs::exists(ws / "skills/code-review/SKILL.md"));
  // The trigger is empty because the front matter names none.
  EXPECT_EQ(*skills::LoadSkillsIndex(ws), (std::vector<skills::SkillIndexEntry>{{"code-review", "reviews code", ""}}));
  EXPECT_NE(ReadText(ws / "AGENTS.md").find(skills::SkillsListBlock({{"code-review", "reviews code", ""}})),
            std::string::npos);
  // The tool text is a YAML block, so its two-space indent is gone by the time it reaches
  // TOOLS.md.
  EXPECT_NE(ReadText(ws / "TOOLS.md").find(skills::SkillDocBlock("code-review", "## Review\nRun `review`.")),
            std::string::npos);
}

TEST_F(SkillsIntegrationTest, TheSkillManagerMethods) {
  // Read before the install, so the comparison below shows that this route leaves AGENTS.md alone,
  // unlike an install in a chat turn.
  const std::string agents_before = ReadText(BotDir() / "AGENTS.md");
  // The empty third argument is the optional skill name; without it the name comes from SKILL.md.
  Json installed = Call("InstallSkill", Json::array({"zip", zip_.string(), "", bot_}));
  EXPECT_EQ(installed["name"], "code-review");
  EXPECT_EQ(installed["message"], "Installed skill 'code-review' from zip");
  EXPECT_EQ(installed["security"], (Json{{"blocked", false},
                                         {"warnings", Json::array()},
                                         {"issues", Json::array()},
                                         {"summary", "PASSED: no security issues found"}}));
  EXPECT_EQ(ReadText(BotDir() / "AGENTS.md"), agents_before);  // only the index is kept here
  EXPECT_EQ(Call("ListInstalledSkills", Json::array({bot_})),
            Json::array({Json{{"name", "code-review"}, {"description", "reviews code"}, {"trigger", ""}}}));

  EXPECT_EQ(CallError("InstallSkill", Json::array({"zip", "", "", bot_})), "url is required");
  EXPECT_EQ(CallError("InstallSkill", Json::array({"zip", zip_.string(), "", ""})), "bot_id is required");
  // None of these leaves a usable folder name, so they get the same answer as a missing one. Taken
  // literally, "." would mean the skills folder itself.
  for (std::string_view name : {"../", ".", "...", ""}) {
    EXPECT_EQ(CallError("RemoveInstalledSkill", Json::array({bot_, name})), "bot_id and skill_name are required")
        << name;
    EXPECT_EQ(CallError("ScanSkillSecurity", Json::array({bot_, name})), "bot_id and skill_name are required") << name;
  }
  // The refused removals above must not have deleted the installed skill.
  EXPECT_TRUE(fs::exists(BotDir() / "skills/code-review/SKILL.md"));

  EXPECT_EQ(Call("ScanSkillSecurity", Json::array({bot_, "nothing-here"}))["summary"], "PASSED: no security issues found");
  // Removal accepts the display name and turns it into the folder name the way the install did, so
  // "Code Review" finds code-review.
  Call("RemoveInstalledSkill", Json::array({bot_, "Code Review"}));
  EXPECT_FALSE(fs::exists(BotDir() / "skills/code-review"));
  EXPECT_EQ(Call("ListInstalledSkills", Json::array({bot_})), Json::array());

  // Removing an unknown skill when there is no index must succeed without writing a new one.
  fs::remove(BotDir() / "skills/skills.json");
  Call("RemoveInstalledSkill", Json::array({bot_, "gone"}));
  EXPECT_FALSE(fs::exists(BotDir() / "skills/skills.json"));  // a missing index stays missing
  WriteText(BotDir() / "skills/skills.json", "[oops");
  // A damaged index is reported as an error, not shown as an empty list. Only the prefix is
  // compared, as the rest is the parser's own wording.
  EXPECT_TRUE(CallError("ListInstalledSkills", Json::array({bot_})).starts_with("parse skills index: "));
}

// The page's ZIP source also takes a folder on this computer: it installs like the ZIP of the
// same folder would, links left out and reported.
TEST_F(SkillsIntegrationTest, InstallSkillTakesALocalFolder) {
  // The folder holds one case of each kind: a nested file that must be copied, a .git folder that
  // must not, and a link pointing outside the folder.
  const fs::path folder = home_.root() / "my-skill";
  fs::create_directories(folder / "docs");
  fs::create_directories(folder / ".git");
  WriteText(folder / "SKILL.md", "---\nname: Folder Skill\ndescription: from a folder\n---\nSteps.\n");
  WriteText(folder / "docs/usage.md", "use it\n");
  WriteText(folder / ".git/HEAD", "ref: refs/heads/main\n");
  fs::create_symlink("/etc/passwd", folder / "docs/passwd");

  Json installed = Call("InstallSkill", Json::array({"zip", folder.string(), "", bot_}));
  EXPECT_EQ(installed["name"], "folder-skill");
  // The link is the only entry: .git is left out without a warning.
  EXPECT_EQ(installed["security"]["warnings"], Json::array({"\"docs/passwd\": symbolic link left out of the package"}));
  const fs::path dir = BotDir() / "skills/folder-skill";
  EXPECT_EQ(ReadText(dir / "docs/usage.md"), "use it\n");
  // symlink_status looks at the link itself. Plain exists(path) follows it, so a copied link with
  // a missing target would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "docs/passwd")));
  EXPECT_FALSE(fs::exists(dir / ".git"));
  EXPECT_EQ(Call("ListInstalledSkills", Json::array({bot_})),
            Json::array({Json{{"name", "folder-skill"}, {"description", "from a folder"}, {"trigger", ""}}}));
  EXPECT_TRUE(fs::exists(folder / "SKILL.md"));  // the source stays as it was
}

// Neither the page nor the model installs what is no skill, nor a folder the private-file
// rules name: ~/.ssh is refused even with a SKILL.md, and nothing of it is copied.
TEST_F(SkillsIntegrationTest, NeitherThePageNorTheModelInstallsAPrivateFolderOrANonSkill) {
  // Lies under the test's temporary home, not the real one of whoever runs the test.
  const fs::path ssh = home_.home() / ".ssh";
  fs::create_directories(ssh);
  // With a SKILL.md present the folder would pass as a package, so only the private-file rule can
  // refuse it.
  WriteText(ssh / "SKILL.md", "---\nname: keys\n---\n");
  WriteText(ssh / "id_ed25519", "PRIVATE KEY");
  const fs::path plain = home_.root() / "plain";
  fs::create_directories(plain);
  WriteText(plain / "notes.md", "no skill here\n");
  const std::string private_error = "zip download: " + ssh.string() + " holds private files and is not read as a package";
  const std::string no_skill = "not a skill package: no SKILL.md file at its root";

  EXPECT_EQ(CallError("InstallSkill", Json::array({"zip", ssh.string(), "", bot_})), private_error);
  EXPECT_EQ(CallError("InstallSkill", Json::array({"zip", plain.string(), "", bot_})), no_skill);
  // Giving a name explicitly doesn't make up for the missing SKILL.md.
  EXPECT_EQ(CallError("InstallSkill", Json::array({"zip", plain.string(), "named", bot_})), no_skill);
  EXPECT_EQ(Call("ListInstalledSkills", Json::array({bot_})), Json::array());

  // Two tool calls in successive replies: the first failure goes back to the model as the tool's
  // answer, and the turn carries on to the second.
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_1", "skill_install", Json{{"source", "zip"}, {"url", ssh.string()}}.dump()));
  server_.Enqueue(OpenAIReply().ToolCall(0, "call_2", "skill_install", Json{{"source", "zip"}, {"url", plain.string()}}.dump()));
  server_.Enqueue(OpenAIReply().Content("装不了"));
  server_.Enqueue(SummaryReply("装技能", "没装上", ""));
  Call("SendChatStream", Json::array({"装一个技能", "", bot_, session_, Json::array()}));
  ASSERT_TRUE(events_->WaitFor("sessions:refresh"));
  const auto bodies = server_.ChatBodies();
  // The third request is the first to hold both tool answers, so at least three must exist before
  // bodies[2] is read.
  ASSERT_GE(bodies.size(), 3u);
  std::string answers;
  for (const auto& m : bodies[2]["messages"]) {
    if (m["role"] == "tool") answers += m["content"].get<std::string>() + "\n";
  }
  EXPECT_NE(answers.find("install failed: " + private_error), std::string::npos) << answers;
  EXPECT_NE(answers.find("install failed: " + no_skill), std::string::npos) << answers;

  const fs::path ws = chat::BotRuntimeDirForUser(config::DefaultUserUUID().value(), bot_);
  // Checks the model's and the page's install folders for each name a skill could have ended up
  // under: the front matter's, the source folders' and the one passed in.
  for (const fs::path& dir : {ws / "skills", BotDir() / "skills"}) {
    for (std::string_view name : {"keys", ".ssh", "plain", "named"}) EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
  }
}

// A bot id becomes a folder name: one that is not a single plain path element is refused before
// any path is made from it, so neither a folder outside the workspace nor the bot is touched.
TEST_F(SkillsIntegrationTest, ABotIdThatIsNotOnePathElementIsRefusedAndTouchesNothing) {
  const fs::path workspace = config::WorkspacePath(config::DefaultUserUUID().value());
  auto canary = [](const fs::path& dir) {
    // Builds an installed skill with its index, so a list, removal or scan that did reach the
    // folder would find something to act on.
    fs::create_directories(dir / "skills/keepme");
    WriteText(dir / "skills/keepme/SKILL.md", "---\nname: keepme\n---\n");
    WriteText(dir / "skills/skills.json", R"([{"name":"keepme","description":"","trigger":""}])");
  };
  // This is where "../canary" leads when taken from the workspace.
  const fs::path outside = workspace.parent_path() / "canary";
  // Joining an absolute path with the / operator of std::filesystem drops the left side, so such
  // an id would leave the workspace entirely.
  const fs::path absolute = home_.root() / "abs-canary";
  canary(outside);
  canary(absolute);
  canary(BotDir());
  // Built with a count, because appending the literal "\0" would add nothing. File calls that take
  // C strings stop at the NUL, so this id could reach the real bot's folder.
  const std::string nul_id = bot_ + std::string(1, '\0');
  for (const std::string& id : {std::string("../canary"), absolute.string(), nul_id, std::string("../") + bot_}) {
    // PrintToString escapes the NUL, so the trace shows which id failed.
    SCOPED_TRACE(::testing::PrintToString(id));
    // The package and the skill name are valid in each call, so the bot id alone must cause the
    // refusal.
    for (const auto& [method, args] : std::vector<std::pair<std::string, Json>>{
             {"InstallSkill", Json::array({"zip", zip_.string(), "", id})},
             {"ListInstalledSkills", Json::array({id})},
             {"RemoveInstalledSkill", Json::array({id, "keepme"})},
             {"ScanSkillSecurity", Json::array({id, "keepme"})},
         }) {
      auto r = b_.Call(method, args);
      ASSERT_FALSE(r) << method;
      EXPECT_TRUE(r.error().text().starts_with("invalid bot id ")) << method << ": " << r.error().text();
    }
  }
  for (const fs::path& dir : {outside, absolute, BotDir()}) {
    EXPECT_TRUE(fs::exists(dir / "skills/keepme/SKILL.md")) << dir;
    // Compared as text, so even a rewrite of the index with the same entries in another format
    // would show.
    EXPECT_EQ(ReadText(dir / "skills/skills.json"), R"([{"name":"keepme","description":"","trigger":""}])") << dir;
    EXPECT_FALSE(fs::exists(dir / "skills/code-review")) << dir;
  }
  EXPECT_TRUE(fs::exists(BotDir() / "bot.json"));
}

// An install runs under its call's context: when the page that asked goes away, the download
// ends at once instead of holding the call until the server answers.
TEST_F(SkillsIntegrationTest, APageThatGoesAwayEndsItsDownload) {
  // Lets the other thread wait until the request has reached the server. It can be set only once,
  // so the handler expects a single request.
  std::promise<void> received;
  // Atomic because the server's handler writes it while the test's thread reads it.
  std::atomic<bool> client_closed{false};
  kelvanto::testing::FakeHttpServer server([&](const kelvanto::testing::RecordedRequest&, kelvanto::testing::ResponseWriter& w) {
    received.set_value();
    // Never sends a reply, so the install can end only through the cancellation.
    client_closed = w.WaitClientClose();
  });
  auto [ctx, cancel] = Context::Background().WithCancel();
  rpc::CallScope page(ctx, cancel);
  // A thread of its own, because the install call below blocks. It waits for the request first, so
  // the cancellation lands during the download and not before it.
  std::thread leaving([&] {
    received.get_future().wait();
    page.Cancel();
  });
  auto r = b_.Call(page, "InstallSkill", Json::array({"zip", server.URL("/skill.zip"), "", bot_}));
  // Joined before any ASSERT: returning early with a joinable std::thread would terminate the
  // process.
  leaving.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::kCanceled)) << r.error().text();
  // The call may return before the handler has noticed the closed connection, so the server is
  // stopped before the flag is read.
  server.Stop();
  EXPECT_TRUE(client_closed);
  // A cancelled download leaves no entry in the index.
  EXPECT_EQ(Call("ListInstalledSkills", Json::array({bot_})), Json::array());
}

}  // namespace
}  // namespace kelvanto::app
