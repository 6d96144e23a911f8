// Reading, path resolution and statistics on real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "repo/files.h"
#include "repo/paths.h"
#include "repo/stats.h"
#include "repo/test_util.h"
#include "tests/support/temp_home.h"

namespace kelvanto::repo {
namespace {

namespace fs = std::filesystem;
using testutil::WriteText;

// The two files sit on either side of the limit of 10: a file of exactly that length must come
// back whole and unmarked, and one byte more must set the flag while `size` still tells the full
// 11.
TEST(ReadLimitedFile, CutsAtTheLimitAndReadsOnlyRegularFiles) {
  kelvanto::testing::TempDir dir;
  WriteText(dir.path() / "ten", "0123456789");
  WriteText(dir.path() / "eleven", "0123456789A");
  auto ten = readLimitedFile((dir.path() / "ten").string(), 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->text, "0123456789");
  EXPECT_FALSE(ten->truncated);
  auto eleven = readLimitedFile((dir.path() / "eleven").string(), 10);
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->text, "0123456789");
  EXPECT_TRUE(eleven->truncated);
  EXPECT_EQ(eleven->size, 11);

  // Limit 0 selects the default limit. The error must keep its kind, so that callers can tell a
  // missing file from an unreadable one without matching text.
  auto missing = readLimitedFile((dir.path() / "nope").string(), 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::kNotExist));

  // A FIFO with no writer would block an ordinary open for ever.
  const std::string fifo = (dir.path() / "x.go").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = readLimitedFile(fifo, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), fifo + " is not a regular file");
  // A folder can be opened read-only, so it is the type check after the open that refuses it, with
  // the same message as the FIFO.
  auto d = readLimitedFile(dir.path().string(), 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), dir.path().string() + " is not a regular file");
}

// Builds one link of each sort: to a file outside, to a folder outside, to a file inside, to a
// target that does not exist, and to a folder inside. Whether a path is accepted must depend on
// where its links lead, not on how it is spelled, as none of these paths holds "..".
TEST(SafeRepoPath, LinksMayNotLeadOutOfTheRepository) {
  kelvanto::testing::TempDir outside;
  kelvanto::testing::TempDir root;
  WriteText(outside.path() / "id_rsa", "secret");
  WriteText(root.path() / "src/a.go", "package a");
  fs::create_symlink(outside.path() / "id_rsa", root.path() / "key");
  fs::create_symlink(outside.path(), root.path() / "out");
  fs::create_symlink("src/a.go", root.path() / "inside");
  fs::create_symlink("missing-target", root.path() / "dangling");
  // The target is relative to the link's own folder, src, so src/up is src again and src/up/a.go
  // is src/a.go.
  fs::create_directory_symlink("../src", root.path() / "src/up");

  // "out/new-file" does not exist, yet it must be refused because its parent leads outside.
  // "dangling" is refused although its missing target would lie inside the root.
  for (const char* bad : {"key", "out/id_rsa", "out/new-file", "out", "dangling", "dangling/x"}) {
    auto p = safeRepoPath(root.path().string(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), std::string("repo path escapes repository: ") + bad);
  }
  // Paths still to be created are accepted, even when several of their folders are missing, so a
  // caller can ask about a file before writing it.
  for (const char* good : {"inside", "src/up/a.go", "src/new/deeper.go", "new.go"}) {
    EXPECT_TRUE(safeRepoPath(root.path().string(), good)) << good;
  }
  // A root reached through a link is compared in its resolved form.
  kelvanto::testing::TempDir links;
  fs::create_directory_symlink(root.path(), links.path() / "repo");
  EXPECT_TRUE(safeRepoPath((links.path() / "repo").string(), "src/a.go"));
  EXPECT_FALSE(safeRepoPath((links.path() / "repo").string(), "key"));
}

// Of the 25,000 one-byte files, 20,000 are counted, hence 20,000 bytes. The cut must be reported
// through `truncated`, and Go stays the only language because the JSON and CSS files come later in
// the walk.
TEST(RepoStats, CountsTwentyThousandFilesAndWalksOn) {
  kelvanto::testing::TempDir dir;
  const fs::path root = dir.path() / "build";  // a root named like a skipped folder is walked
  fs::create_directories(root / "many");
  for (int i = 0; i < 25000; ++i) {
    // "many" is the first entry of the root, so the 20,000 counted files are all its own.
    WriteText(root / "many" / fmt::format("{:05}.go", i), "x");
  }
  WriteText(root / "package.json", "{}");
  WriteText(root / "web/package.json", "{}");
  WriteText(root / "web/build/skipped.go", "skipped");
  WriteText(root / "zz/a.css", "xx");
  auto s = collectRepoStats(Context::Background(), root.string());
  ASSERT_TRUE(s);
  const base::Json& j = *s;
  EXPECT_TRUE(j["truncated"].get<bool>());
  ASSERT_EQ(j["languages"].size(), 1u);
  EXPECT_EQ(j["languages"][0], base::Json::parse(R"({"language":"Go","files":20000,"bytes":20000})"));
  // The build files after the cut come from the walk's later part: none counted.
  EXPECT_EQ(j["buildFiles"], base::Json::array());
  EXPECT_FALSE(j["git"]["isRepo"].get<bool>());
}

// One small tree checks every table at once. node_modules and dist hold files that would otherwise
// show up in the results, so the exact lists also prove that both folders are skipped.
TEST(RepoStats, TablesAndOrder) {
  kelvanto::testing::TempDir dir;
  const fs::path root = dir.path();
  WriteText(root / "package.json", "{}");
  WriteText(root / "frontend/package.json", "{}");
  WriteText(root / "go.mod", "module x");
  WriteText(root / "cmd/main.go", "1234");
  WriteText(root / "web/App.vue", "");
  WriteText(root / "a.css", "12345");
  WriteText(root / "src/__tests__/a.js", "");
  WriteText(root / "node_modules/x/package.json", "{}");
  WriteText(root / "dist/main.js", "");
  auto s = collectRepoStats(Context::Background(), root.string());
  ASSERT_TRUE(s);
  const base::Json& j = *s;
  EXPECT_EQ(j["packageManagers"], base::Json::parse(R"(["go modules","npm"])"));
  EXPECT_EQ(j["buildFiles"], base::Json::parse(R"(["frontend/package.json","go.mod","package.json"])"));
  EXPECT_EQ(j["entrypoints"], base::Json::parse(R"(["cmd/main.go","package.json","web/App.vue"])"));
  EXPECT_EQ(j["testFiles"], base::Json::parse(R"(["src/__tests__/a.js"])"));
  // go.mod 8 bytes (Other), CSS 5, Go 4 and JSON 4 (equal: by name), then the empty files.
  std::vector<std::string> order;
  for (const auto& l : j["languages"]) order.push_back(l["language"]);
  // JSON's 4 bytes are the two package.json files of 2 bytes each. Were the one in node_modules
  // counted too, JSON would have 6 and come before CSS with 5.
  EXPECT_EQ(order, (std::vector<std::string>{"Other", "CSS", "Go", "JSON", "JavaScript", "Vue"}));
  EXPECT_FALSE(j["truncated"].get<bool>());
}

// The name only has to be a key: a null value still counts. An array holding the name as an
// element does not, nor does a document whose top level is not an object.
TEST(PackageJSONHasScript, OnlyAScriptsObjectHoldingTheName) {
  kelvanto::testing::TempDir dir;
  struct Case {
    const char* text;
    bool has_test;
  } cases[] = {
      {R"({"scripts": {"test": null}})", true}, {R"({"scripts": {"build": "x"}})", false},
      {R"({"scripts": ["test"]})", false},      {R"({"scripts": null})", false},
      {"not json", false},                      {R"(["scripts"])", false},
  };
  for (const Case& c : cases) {
    WriteText(dir.path() / "package.json", c.text);
    EXPECT_EQ(packageJSONHasScript((dir.path() / "package.json").string(), "test"), c.has_test) << c.text;
  }
  // An unreadable file is a plain false, not an error. The package.json left by the last case
  // serves the existence check, and the folder shows that a path which exists may still not count
  // as a file.
  EXPECT_FALSE(packageJSONHasScript((dir.path() / "missing.json").string(), "test"));
  EXPECT_TRUE(fileExists((dir.path() / "package.json").string()));
  EXPECT_FALSE(fileExists(dir.path().string()));
}

}  // namespace
}  // namespace kelvanto::repo
