/*
 * Checks how the base folder is chosen, which user identifiers are accepted, and what set-up
 * leaves on disk. Tests that resolve paths start with a testing::TempHome, and with its
 * environment BaseDir() is expected at appdata()/kelvanto. The set-up tests call EnsureSetup,
 * EnsureSetupForUser, InitUserDir or RepairUserRuntimeLayout, then compare the result through
 * Tree, ModeOf and base::ReadFile. Because DefaultUserUUID reads default.user again at each call,
 * a test can rewrite that file to steer the next EnsureSetup.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "config/file.h"
#include "tests/support/temp_home.h"

namespace kelvanto::config {
namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing path shows up as a mismatch with 0700 or 0600 rather than
// needing its own check.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits: a folder with st_mode 040700 gives 0700.
  return st.st_mode & 0777;
}

// Every entry below root, as paths relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code overloads a root that can't be opened gives an empty set instead of an
  // exception. The sorted set makes comparisons independent of the order in which the folder lists
  // its entries.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), root).string());
  }
  return out;
}

TEST(BaseDirTest, Fallbacks) {
  testing::TempHome home;
  EXPECT_EQ(BaseDir(), home.appdata() / "kelvanto");
  {
    // Trimming leaves a path that ends in "/", and the join with the application folder must not
    // add a second separator.
    testing::ScopedSnapshotEnv appdata("APPDATA", "  " + home.appdata().string() + "/  ");
    EXPECT_EQ(BaseDir(), home.appdata() / "kelvanto") << "trimmed and cleaned";
  }
  // Blank counts as unset, so the choice moves on to UserConfigDir; an absolute XDG_CONFIG_HOME
  // elsewhere would win over ~/.config here.
  for (const char* blank : {"", "   ", "\t\n"}) {
    testing::ScopedSnapshotEnv appdata("APPDATA", blank);
    EXPECT_EQ(BaseDir(), home.home() / ".config" / "kelvanto") << "APPDATA '" << blank << "'";
  }
  // Declared in the scope of the test itself, so APPDATA stays out of the way for all the blocks
  // below.
  testing::ScopedSnapshotEnv appdata("APPDATA", std::nullopt);
  {
    testing::ScopedSnapshotEnv xdg("XDG_CONFIG_HOME", (home.root() / "xdg").string());
    EXPECT_EQ(BaseDir(), home.root() / "xdg" / "kelvanto");
  }
  {
    testing::ScopedSnapshotEnv xdg("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(BaseDir(), home.home() / ".config" / "kelvanto") << "a relative XDG folder is ignored";
  }
  {
    testing::ScopedSnapshotEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // HOME has to go too: it is the source of both ~/.config and ~/.kelvanto, and only without it
    // is the relative folder reached.
    testing::ScopedSnapshotEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(BaseDir(), fs::path(".kelvanto"));
  }
}

TEST(PathsTest, PerUserPathsFollowTheCurrentUserAndStayInsideTheBaseFolder) {
  testing::TempHome home;
  const fs::path base = BaseDir();
  EXPECT_EQ(ConfigPath("u1"), base / "u1" / "kelvanto.json");
  EXPECT_EQ(DBPath("u1"), base / "u1" / "kelvanto.db");
  EXPECT_EQ(LiteratureVectorDBPath("u1"), base / "u1" / "literature" / "vector" / "vector.db");
  EXPECT_EQ(LiteratureTasksPath("u1"), base / "u1" / "tasks.json");
  EXPECT_EQ(InstancePath(), base / "instance.json");

  // Each of these maps to "invalid-user-" plus the hex of its bytes: "a/b" becomes
  // invalid-user-612f62, and the empty one has no hex part.
  for (std::string_view bad : {"", " ", ".", "..", "../x", "a/b", "/abs", "a\\b", "a\nb"}) {
    // Normalising first folds any "..", so an identifier that climbed out of the base folder would
    // show a different parent.
    fs::path dir = UserDir(bad).lexically_normal();
    EXPECT_EQ(dir.parent_path(), base) << "'" << bad << "' -> " << dir;
    EXPECT_NE(dir, UserDir("other")) << bad;
  }
  // Hex keeps refused identifiers apart: 612f62 against 615c62. Replacing bad characters with one
  // filler would merge them.
  EXPECT_NE(UserDir("a/b"), UserDir("a\\b"));
}

TEST(ValidateUserIDTest, RefusesNamesThatAreNotOneFolder) {
  // The last name consists of bytes from 0x80 up. They pass because ValidateUserID compares them
  // as unsigned char; as negative chars they would fall below 0x20.
  for (std::string_view good : {"0f8fad5b-d9cb-469f-a165-70867728950e", "12345", "user.name", "名字"}) {
    EXPECT_TRUE(ValidateUserID(good)) << good;
  }
  struct Case {
    std::string id, error;
  };
  // The blank check runs first, so " \t" is reported as blank although a tab is also a control
  // character.
  const Case cases[] = {
      {"", R"(invalid user id "": must not be blank)"},
      {" \t", R"(invalid user id " \t": must not be blank)"},
      {".", R"(invalid user id ".": must not be "." or "..")"},
      {"..", R"(invalid user id "..": must not be "." or "..")"},
      {"a/b", R"(invalid user id "a/b": must not contain a path separator)"},
      {"a\\b", R"(invalid user id "a\\b": must not contain a path separator)"},
      {"a\nb", R"(invalid user id "a\nb": must not contain control characters)"},
      {"a\x7f", R"(invalid user id "a\x7f": must not contain control characters)"},
  };
  for (const auto& c : cases) {
    auto st = ValidateUserID(c.id);
    // Must be an ASSERT: error() may only be read when the status holds no value.
    ASSERT_FALSE(st.has_value()) << c.id;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(SetupTest, FirstRunCreatesUserLayoutTasksAndTemplate) {
  testing::TempHome home;
  // There is no default.user yet, so reading it fails and EnsureSetup takes that as a first run:
  // it creates a user folder, then records the new identifier.
  auto config_path = EnsureSetup();
  ASSERT_TRUE(config_path.has_value()) << config_path.error().text();
  auto user = DefaultUserUUID();
  ASSERT_TRUE(user.has_value());
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(user->size(), 36u);
  EXPECT_EQ(*config_path, ConfigPath(*user));
  // SetDefaultUser appends the newline and DefaultUserUUID trims it off again.
  EXPECT_EQ(*base::ReadFile(BaseDir() / "default.user"), *user + "\n");
  EXPECT_EQ(*base::ReadFile(*config_path), ConfigTemplate());
  EXPECT_EQ(*base::ReadFile(LiteratureTasksPath(*user)), "[]");

  const fs::path u = UserDir(*user);
  // The whole set is compared, so an extra entry fails as well as a missing one. The database file
  // is absent because set-up only derives its path.
  EXPECT_EQ(Tree(u), (std::set<std::string>{"workspace", "workspace/tmp", "workspace/skills",
                                            "special-assistants", "credentials", "logs", "doc",
                                            "literature", "literature/vector", "tasks.json",
                                            "kelvanto.json"}));
  for (const auto& dir : {BaseDir(), u, u / "workspace" / "tmp", u / "literature" / "vector"}) {
    EXPECT_EQ(ModeOf(dir), 0700u) << dir;
  }
  for (const auto& file : {BaseDir() / "default.user", u / "tasks.json", u / "kelvanto.json"}) {
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }

  // A second run keeps the same user.
  auto again = EnsureSetup();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *config_path);
}

TEST(SetupTest, CurrentUserFileIsTrimmedAndEmptyMeansNewUser) {
  testing::TempHome home;
  ASSERT_TRUE(base::MkdirAll(BaseDir()));
  ASSERT_TRUE(base::WriteFile(BaseDir() / "default.user", "  user-1 \n\n"));
  EXPECT_EQ(*DefaultUserUUID(), "user-1");
  auto path = EnsureSetup();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, ConfigPath("user-1"));

  // An empty file reads successfully as "", a different route from a missing file, yet EnsureSetup
  // creates a new user for both.
  ASSERT_TRUE(base::WriteFile(BaseDir() / "default.user", ""));
  EXPECT_EQ(*DefaultUserUUID(), "");
  path = EnsureSetup();
  ASSERT_TRUE(path.has_value());
  auto user = DefaultUserUUID();
  ASSERT_TRUE(user.has_value());
  EXPECT_NE(*user, "");
  EXPECT_NE(*user, "user-1");
  EXPECT_EQ(*path, ConfigPath(*user));
}

TEST(SetupTest, RepairKeepsExistingFilesAndRecreatesMissingOnes) {
  testing::TempHome home;
  auto path = EnsureSetup();
  ASSERT_TRUE(path.has_value());
  std::string user = *DefaultUserUUID();
  const std::string tasks = R"([{"id":"t1"}])";
  ASSERT_TRUE(base::WriteFile(LiteratureTasksPath(user), tasks));
  ASSERT_TRUE(base::WriteFile(*path, "{\"logging\": {}}"));
  fs::remove_all(LogsPath(user));

  // Set-up on an existing user makes missing folders again, while the exclusive create of
  // tasks.json and the existence check on the configuration leave both contents alone.
  ASSERT_TRUE(EnsureSetup());
  EXPECT_TRUE(fs::is_directory(LogsPath(user)));
  EXPECT_EQ(*base::ReadFile(LiteratureTasksPath(user)), tasks);
  EXPECT_EQ(*base::ReadFile(*path), "{\"logging\": {}}");

  fs::remove(LiteratureTasksPath(user));
  fs::remove_all(WorkspacePath(user));
  // Repair covers the folders and tasks.json only; it writes neither the configuration nor
  // default.user.
  ASSERT_TRUE(RepairUserRuntimeLayout(user));
  EXPECT_EQ(*base::ReadFile(LiteratureTasksPath(user)), "[]");
  EXPECT_TRUE(fs::is_directory(WorkspacePath(user) / "skills"));
}

TEST(SetupTest, EnsureSetupForUserSwitchesTheCurrentUser) {
  testing::TempHome home;
  ASSERT_TRUE(EnsureSetup());
  std::string first = *DefaultUserUUID();
  // The folders are made before default.user is written, so a failure there leaves the previous
  // user current.
  auto path = EnsureSetupForUser("user-b");
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*DefaultUserUUID(), "user-b");
  EXPECT_EQ(*path, ConfigPath("user-b"));
  EXPECT_TRUE(fs::exists(ConfigPath("user-b")));
  EXPECT_TRUE(fs::exists(ConfigPath(first))) << "the previous user's folder stays";

  // InitUserDir only builds the folders and returns the identifier; recording it and writing the
  // configuration are left to the caller.
  auto id = InitUserDir();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(fs::is_directory(LiteratureVectorPath(*id)));
  EXPECT_FALSE(fs::exists(ConfigPath(*id))) << "a new user folder gets its file at set-up";
  EXPECT_EQ(*DefaultUserUUID(), "user-b") << "creating a user does not make it current";
}

TEST(SetupTest, InvalidUserIdentifiersCreateNothing) {
  testing::TempHome home;
  // Made before the snapshot so that the base folder is in both trees compared at the end.
  ASSERT_TRUE(base::MkdirAll(home.appdata() / "kelvanto"));
  const auto before = Tree(home.root());

  struct Case {
    std::string id;
    const char* error;  // expected prefix
  };
  const Case cases[] = {
      {"", "userUUID must not be empty"},   {" ", "invalid user id \" \""},
      {".", "invalid user id \".\""},       {"..", "invalid user id \"..\""},
      {"a/b", "invalid user id \"a/b\""},   {"../../escape", "invalid user id"},
      {"a\\b", "invalid user id"},          {"a\nb", "invalid user id"},
  };
  for (const auto& c : cases) {
    auto for_user = EnsureSetupForUser(c.id);
    ASSERT_FALSE(for_user.has_value()) << c.id;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(for_user.error().text().rfind(c.error, 0), 0u) << for_user.error().text();

    auto repaired = RepairUserRuntimeLayout(c.id);
    ASSERT_FALSE(repaired.has_value()) << c.id;
    // Repair tests for blank where EnsureSetupForUser tests for empty, so " " gets the "must not
    // be empty" text here but the "invalid user id" text above.
    if (base::IsBlank(c.id)) {
      EXPECT_EQ(repaired.error().text(), "userUUID must not be empty");
    }

    EXPECT_FALSE(SetDefaultUser(c.id).has_value()) << c.id;
  }
  EXPECT_EQ(Tree(home.root()), before);

  // A current-user file naming a folder outside the base folder is refused, not replaced.
  ASSERT_TRUE(base::WriteFile(BaseDir() / "default.user", "../../escape\n"));
  // The text is not empty, so no new user is created; EnsureUserDirs validates it before making
  // any folder.
  auto setup = EnsureSetup();
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().text(),
            "ensure user dirs: invalid user id \"../../escape\": must not contain a path separator");
  EXPECT_EQ(*DefaultUserUUID(), "../../escape");
  auto after = Tree(home.root());
  // The test wrote this entry itself; once it is removed, any other difference comes from set-up.
  after.erase("appdata/kelvanto/default.user");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kelvanto::config
