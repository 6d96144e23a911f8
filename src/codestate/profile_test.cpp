/*
 * Runs ResolveVerificationCommands against a real profile file in the bot folder and checks the
 * commands it returns, the source it names and what lies on disk afterwards. A test puts the file
 * in place with WriteProfile or leaves it absent, then calls Resolve with a detected list. Passing
 * kGo as the detected command tells the two sources apart, since no valid profile written by hand
 * here yields it. The manager and the session reference come from the shared TaskTest fixture.
 */
#include <sys/stat.h>

#include "base/json.h"
#include "codestate/profile.h"
#include "codestate/test_util.h"

namespace kelvanto::codestate {
namespace {

using base::Json;
namespace fs = std::filesystem;

class ProfileTest : public testing::TaskTest {
 protected:
  fs::path File() const { return fs::path(ref_.BotDir) / "code_verification.json"; }
  void WriteProfile(const std::string& text) {
    // ASSERT_TRUE returns from this helper alone, so a failed write is reported but the calling
    // test runs on.
    ASSERT_TRUE(base::MkdirAll(ref_.BotDir));
    ASSERT_TRUE(base::WriteFile(File(), text));
  }
  tools::ResolvedVerificationCommands Resolve(std::vector<VerificationCommand> detected) {
    return manager_->ResolveVerificationCommands(Turn("t"), std::move(detected));
  }
  const VerificationCommand kGo{"Go tests", "go test ./...", "test", true, 120};
};

TEST_F(ProfileTest, TheFirstDetectionIsWrittenAndThenTheProfileDecides) {
  ASSERT_TRUE(base::MkdirAll(ref_.BotDir));
  auto first = Resolve({kGo});
  EXPECT_EQ(first.source, "detected");
  EXPECT_EQ(first.commands, std::vector<VerificationCommand>{kGo});

  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(File());
  ASSERT_TRUE(text);
  auto j = base::ParseJson(*text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The order counts as well: sorted keys would put commands first and version last.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "commands", "updatedAt"}));
  EXPECT_EQ((*j)["version"], 1);
  EXPECT_EQ((*j)["commands"], Json::parse(R"([{"name":"Go tests","command":"go test ./...","kind":"test",
                                               "enabled":true,"timeout":120}])"));
  EXPECT_GT((*j)["updatedAt"].get<int64_t>(), 0);
  EXPECT_NE(text->find("\n  \"commands\""), std::string::npos) << "two-space indent";

  // The user edits the file: the profile wins over what the repository shows.
  WriteProfile(R"({"commands": [{"name": "lint", "command": "make lint", "kind": "x", "enabled": true}]})");
  auto second = Resolve({kGo});
  EXPECT_EQ(second.source, "profile");
  // The entry names no timeout, which reads as 0.
  EXPECT_EQ(second.commands, (std::vector<VerificationCommand>{{"lint", "make lint", "x", true, 0}}));
}

TEST_F(ProfileTest, OnlyEnabledNonBlankCommandsCountAndNoneIsStillAProfile) {
  WriteProfile(R"({"version": 1, "commands": [
      {"name": "a", "command": "go test ./...", "enabled": false},
      {"name": "b", "command": "  ", "enabled": true},
      {"name": "c", "command": " make check ", "enabled": true, "timeout": 5},
      {"name": "d", "command": "npm test"}]})");
  auto got = Resolve({kGo});
  EXPECT_EQ(got.source, "profile");
  // Surrounding blanks stay; "enabled" left out means off.
  EXPECT_EQ(got.commands, (std::vector<VerificationCommand>{{"c", " make check ", "", true, 5}}));

  WriteProfile(R"({"commands": [{"name": "a", "command": "go test ./...", "enabled": false}]})");
  got = Resolve({kGo});
  EXPECT_EQ(got.source, "profile");
  // The one command is disabled, so the profile yields nothing, and kGo must not step in for it.
  EXPECT_TRUE(got.commands.empty());
}

TEST_F(ProfileTest, ADamagedProfileIsLeftAloneAndDetectionIsUsed) {
  // In turn: JSON cut short, an object where the command list belongs, an array as the whole
  // document, and a string for a boolean.
  for (const std::string bad : {"{\"commands\": ", "{\"commands\": {}}", "[1]", R"({"commands":[{"enabled":"yes"}]})"}) {
    WriteProfile(bad);
    auto got = Resolve({kGo});
    EXPECT_EQ(got.source, "detected") << bad;
    EXPECT_EQ(got.commands, std::vector<VerificationCommand>{kGo}) << bad;
    // Writing the detected commands here would destroy what the user had typed.
    EXPECT_EQ(Read(File()), bad);
  }
}

TEST_F(ProfileTest, NothingDetectedOrNoBotFolderWritesNothing) {
  ASSERT_TRUE(base::MkdirAll(ref_.BotDir));
  auto got = Resolve({});
  EXPECT_EQ(got.source, "detected");
  EXPECT_TRUE(got.commands.empty());
  // An empty profile written now would hide commands detected later.
  EXPECT_FALSE(fs::exists(File()));

  SessionRef no_bot_dir = ref_;
  // With BotDir empty there is no folder to look for a profile in, so kGo comes back and nothing
  // is stored.
  no_bot_dir.BotDir.clear();
  Context ctx = tools::WithCodeTaskSession(tools::WithCodeTaskRecorder(Context::Background(), manager_), no_bot_dir);
  got = manager_->ResolveVerificationCommands(ctx, {kGo});
  EXPECT_EQ(got.source, "detected");
  EXPECT_FALSE(fs::exists(File()));
  // Without any recorder on the context the port answers the same.
  got = tools::resolveCodeVerificationCommands(Context::Background(), {kGo});
  EXPECT_EQ(got.source, "detected");
  EXPECT_EQ(got.commands.size(), 1u);
}

}  // namespace
}  // namespace kelvanto::codestate
