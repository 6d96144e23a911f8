/*
 * Runs the three channel tools against a temporary bot folder and checks both their JSON results
 * and the files they leave behind. The fixture puts that folder into the context the way the tools
 * expect it, and each test then drives Execute directly. The template table is checked separately,
 * without a folder. Expected index and AGENTS.md contents are computed with the skills module's
 * own formatters, so these tests cover what is passed to them, not the exact layout they produce.
 */
#include "tools/channel/channel_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "skills/skill_files.h"
#include "skills/skill_format.h"
#include "tests/support/temp_home.h"
#include "tools/channel/channel_templates.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::channel {
namespace {

namespace fs = std::filesystem;
namespace ws = ::kelvanto::workspace;
using base::Json;

// Written out by hand instead of taken from SortedChannelKinds, so a kind that is added, lost or
// out of order in the table makes a test fail.
const std::vector<std::string> kSorted = {"dingtalk", "discord", "feishu",  "googlechat", "matrix",
                                          "msteams",  "signal",  "slack",   "telegram",   "wechat",
                                          "wework",   "whatsapp", "zalo"};

// Gives each test a fresh bot folder and a context pointing at it. The members depend on one
// another and are initialised in declaration order: the temporary directory, then the bot folder
// inside it, then the context holding that folder's path. Reordering them would read a member
// before it is constructed.
class ChannelToolsTest : public ::testing::Test {
 protected:
  ChannelToolsTest()
      : bot_(Make(dir_.path() / "bot")), ctx_(ws::WithCtxValue(Context::Background(), ws::kWorkspaceDirKey, bot_.string())) {}
  static fs::path Make(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  // A call that unexpectedly succeeds yields "<ok>", so the comparison fails with a readable
  // message instead of reading an error that is not there.
  std::string ErrorOf(const Tool& tool, const Json& args) {
    auto r = tool.Execute(ctx_, args);
    return r ? "<ok>" : r.error().text();
  }

  testing::TempDir dir_;
  fs::path bot_;
  Context ctx_;
};

// Checks the shape that a new row must keep: a name derived from the kind, a trigger, a body that
// opens with a second-level heading and ends in a newline, and a notes section. Two rows are
// compared literally to catch fields placed in the wrong position.
TEST(ChannelTemplates, ThirteenKindsWithTheirSkillNames) {
  EXPECT_EQ(SortedChannelKinds(), kSorted);
  for (const std::string& kind : kSorted) {
    auto t = FindChannelTemplate(kind);
    ASSERT_TRUE(t) << kind;
    EXPECT_EQ(t->name, "channel-" + kind);
    EXPECT_FALSE(t->trigger.empty());
    EXPECT_TRUE(t->content.starts_with("## ")) << kind;
    EXPECT_TRUE(t->content.ends_with("\n")) << kind;
    EXPECT_NE(t->content.find("### 注意事项"), std::string_view::npos) << kind;
  }
  EXPECT_EQ(FindChannelTemplate("dingtalk")->description, "钉钉频道插件 — 通过钉钉机器人收发消息，支持 AI Card 流式回复");
  EXPECT_EQ(FindChannelTemplate("msteams")->trigger, "当收到来自 Microsoft Teams 的消息时");
}

TEST_F(ChannelToolsTest, InstallWritesTheSkillIndexAndBlockAndStoresNoCredentials) {
  ChannelInstallTool install;
  // The blanks and the capital letter exercise normalisation, while "env" and "package" carry
  // values that must have no effect.
  auto r = install.Execute(ctx_, {{"channel", " Telegram "}, {"env", {{"BOT_TOKEN", "secret-token-123"}}},
                                  {"package", "@x/telegram"}});
  ASSERT_TRUE(r) << r.error().text();
  const fs::path file = bot_ / "skills/channel-telegram/SKILL.md";
  EXPECT_EQ(*r, (Json{{"status", "ok"},
                      {"channel", "telegram"},
                      {"skill", "channel-telegram"},
                      {"path", file.string()},
                      {"message", "频道 'telegram' 的 Skill 已安装（channel-telegram）。请在第三方机器人编辑页面中绑定渠道并填写凭证。"}}));
  auto t = FindChannelTemplate("telegram");
  EXPECT_EQ(base::ReadFile(file).value_or(""), skills::FormatSkillMd(t->name, t->description, t->trigger, t->content));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masks off the file type bits so that just the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Again with a blank description: used as sent, one index entry.
  ASSERT_TRUE(install.Execute(ctx_, {{"channel", "telegram"}, {"description", "  "}}));
  // One entry after two installs shows that the second replaced the first; its description is the
  // two blanks exactly as sent, not the template's default.
  const std::vector<skills::SkillIndexEntry> want = {{"channel-telegram", "  ", std::string(t->trigger)}};
  EXPECT_EQ(*skills::LoadSkillsIndex(bot_), want);
  // The bot folder had no AGENTS.md before the install, so the whole file is the generated block
  // plus a newline.
  EXPECT_EQ(base::ReadFile(bot_ / "AGENTS.md").value_or(""), skills::SkillsListBlock(want) + "\n");

  // Walks the entire temporary directory rather than the known files, so a copy of the token
  // written to an unexpected place would also be found.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(base::ReadFile(e.path()).value_or("").find("secret-token-123"), std::string::npos) << e.path();
  }
}

TEST_F(ChannelToolsTest, Errors) {
  ChannelInstallTool install;
  ChannelRemoveTool remove;
  ChannelListTool list({});
  // The unsupported kind "sms" is passed along with a context that lacks a folder, which pins the
  // order of the checks: the missing folder is reported first.
  const Context none = Context::Background();
  for (const Tool* tool : std::initializer_list<const Tool*>{&install, &remove, &list}) {
    auto r = tool->Execute(none, {{"channel", "sms"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "workspace directory not set in context");
  }
  // A value of the wrong type gives the same message as a missing one.
  EXPECT_EQ(ErrorOf(install, {{"channel", 3}}), "channel type is required");
  EXPECT_EQ(ErrorOf(install, {{"channel", "sms"}}),
            "unsupported channel type \"sms\". Supported: dingtalk, discord, feishu, googlechat, matrix, msteams, "
            "signal, slack, telegram, wechat, wework, whatsapp, zalo");
  EXPECT_EQ(ErrorOf(remove, {{"channel", "sms"}}), "unsupported channel type \"sms\"");
  // The message names the normalised kind, "slack", not the text that was sent.
  EXPECT_EQ(ErrorOf(remove, {{"channel", "Slack"}}), "channel 'slack' is not installed (skill not found)");
}

TEST_F(ChannelToolsTest, ListThenRemove) {
  ChannelListTool list({"slack", "zalo"});
  auto r = list.Execute(ctx_, Json::object());
  ASSERT_TRUE(r);
  // With nothing installed the list is null rather than empty, even though two connectors are
  // configured; bot_channels is null because there is no bot.json yet.
  EXPECT_EQ(*r, (Json{{"available", kSorted}, {"installed", nullptr}, {"bot_channels", nullptr}, {"count", 0}}));

  ChannelInstallTool install;
  ASSERT_TRUE(install.Execute(ctx_, {{"channel", "slack"}}));
  ASSERT_TRUE(install.Execute(ctx_, {{"channel", "discord"}}));
  base::WriteFile(bot_ / "bot.json", R"({"channels": ["slack"]})", 0600).value();
  r = list.Execute(ctx_, Json::object());
  ASSERT_TRUE(r);
  // Slack was installed first, yet discord leads, since results follow the sorted kinds. Zalo is
  // configured but has no skill file, so it is absent and the count is 2.
  EXPECT_EQ((*r)["installed"], (Json::array({Json{{"name", "discord"}, {"skill", "channel-discord"}, {"status", "installed"}},
                                             Json{{"name", "slack"}, {"skill", "channel-slack"}, {"status", "configured"}}})));
  EXPECT_EQ((*r)["bot_channels"], Json::array({"slack"}));
  EXPECT_EQ((*r)["count"], 2);

  ChannelRemoveTool remove;
  auto removed = remove.Execute(ctx_, {{"channel", "SLACK"}});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, (Json{{"status", "ok"}, {"channel", "slack"}, {"message", "频道 'slack' 的 Skill 已卸载。"}}));
  EXPECT_FALSE(fs::exists(bot_ / "skills/channel-slack"));
  // The remaining entry is discord's, so removing one channel leaves the others in the index.
  EXPECT_EQ(skills::LoadSkillsIndex(bot_)->size(), 1u);
  EXPECT_EQ(ErrorOf(remove, {{"channel", "slack"}}), "channel 'slack' is not installed (skill not found)");
}

// The index is cut off in the middle of its JSON. The install must still succeed and write its
// skill, and the broken file must keep its exact bytes, because rewriting it would lose the
// entries somebody could still recover by hand.
TEST_F(ChannelToolsTest, AnUnreadableIndexIsKeptNotOverwritten) {
  fs::create_directories(bot_ / "skills");
  base::WriteFile(bot_ / "skills/skills.json", "[{\"name\": \"mine\",", 0644).value();
  ASSERT_TRUE(ChannelInstallTool().Execute(ctx_, {{"channel", "zalo"}}));
  EXPECT_EQ(base::ReadFile(bot_ / "skills/skills.json").value_or(""), "[{\"name\": \"mine\",");
  EXPECT_TRUE(fs::exists(bot_ / "skills/channel-zalo/SKILL.md"));
}

}  // namespace
}  // namespace kelvanto::tools::channel
