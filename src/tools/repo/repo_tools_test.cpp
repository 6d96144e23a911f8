// The repository tools on real repositories, with git and Debian's rg.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "repo/test_util.h"
#include "tests/support/temp_home.h"
#include "tools/repo/test_util.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {
namespace {

namespace fs = std::filesystem;
using kelvanto::repo::testutil::InitRepo;
using kelvanto::repo::testutil::WriteText;

// Gives each test a fresh repository in dir_ and a separate folder outside_, with links and a FIFO
// planted in the repository. log_ is shared with ctx_, so a test can check which reads the tools
// recorded.
class RepoToolsTest : public ::testing::Test {
 protected:
  // The files handed to InitRepo end up tracked. The links and the FIFO are made after it and so
  // stay untracked, which the status and diff checks rely on.
  void SetUp() override {
    WriteText(outside_.path() / "id_rsa", "PRIVATE KEY");
    WriteText(outside_.path() / "secret.go", "package s\n\nfunc Secret() {}\n");
    InitRepo(root(), {{"src/app.go", "package src\n\nfunc Handler() {}\n\nfunc handlerFunc() {}\n\n"
                                     "type HANDLER struct{}\n\nvar table = m[a:b] // Handler\n"},
                      {"src/a.b.go", "package src\n\n// axb only\nvar x = a.b\n"},
                      {"web/App.vue", "<template>\n  <div/>\n</template>\n<script>\nexport default {\n}\n</script>\n"},
                      {"dist/bundle.js", "function Handler() {}\n"},
                      {"node_modules/x/index.js", "function Handler() {}\n"},
                      {"docs/build", "a file named build\n"},
                      {"README.md", "-x marks the spot\n"}});
    fs::create_symlink(outside_.path() / "id_rsa", root() / "key");
    fs::create_symlink(outside_.path() / "secret.go", root() / "src/leak.go");
    // Opening a FIFO for reading blocks until a writer appears, so a scan that opened this .go
    // name would hang the test.
    ASSERT_EQ(::mkfifo((root() / "src/x.go").c_str(), 0600), 0);
    log_ = std::make_shared<testutil::ReadLog>();
    ctx_ = testutil::CodeTurn(root().string(), log_);
  }
  const fs::path& root() const { return dir_.path(); }
  Result<Json> Run(const Tool& t, const char* args) { return t.Execute(ctx_, Json::parse(args)); }
  // Keeps order and duplicates, so comparing the result also checks sorting and the number of hits
  // per file.
  static std::vector<std::string> Paths(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e["path"]);
    return out;
  }

  kelvanto::testing::TempDir outside_, dir_;
  std::shared_ptr<testutil::ReadLog> log_;
  Context ctx_ = Context::Background();
};

// Pairs each tool with arguments it must refuse and the exact error text. The texts show the path
// as the tool understood it: the backslash in "..\\x" comes back as "../x".
TEST_F(RepoToolsTest, HostileInputIsRefusedAndReadsNothing) {
  const RepoOutlineTool outline;
  const RepoTreeTool tree;
  const RepoSearchTool search;
  const RepoDiffTool diff;
  const RepoReferencesTool refs;
  const RepoSymbolsTool symbols;
  struct Case {
    const Tool* tool;
    std::string args;
    std::string error;
  } cases[] = {
      {&outline, R"({"path": "../x"})", "repo path escapes repository: ../x"},
      {&outline, R"({"path": "/etc/passwd"})", "repo path must be relative: /etc/passwd"},
      {&outline, R"({"path": ".git/config"})", "access to .git is not allowed"},
      {&outline, R"({"path": "key"})", "repo path escapes repository: key"},
      {&outline, R"({"path": "src/x.go"})", "src/x.go is not a regular file"},
      {&outline, R"({"path": "src"})", "src is a directory"},
      {&outline, R"({"path": "dist/bundle.js"})", "repo_outline skips ignored generated directory path: dist/bundle.js"},
      {&tree, R"({"path": "src/leak.go"})", "repo path escapes repository: src/leak.go"},
      {&search, R"({"pattern": "x", "path": "..\\x"})", "repo path escapes repository: ../x"},
      {&search, R"({"pattern": "  "})", "pattern is required"},
      {&diff, R"({"path": ".git/config"})", "access to .git is not allowed"},
      {&refs, R"({"symbol": " "})", "symbol is required"},
      {&refs, R"({"symbol": "x", "path": "/etc"})", "repo path must be relative: /etc"},
      {&symbols, R"({"path": "nope"})", "scan symbols: stat " + (root() / "nope").string() + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = c.tool->Execute(ctx_, Json::parse(c.args));
    // ASSERT rather than EXPECT, because the next line reads r.error(), which a successful result
    // does not have.
    ASSERT_FALSE(r) << c.tool->Name() << " " << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.tool->Name() << " " << c.args;
  }
  // Checked once after the loop, so one recorded read from whichever refused call fails the test.
  EXPECT_TRUE(log_->Calls().empty());
  // Scans pass over the FIFO and the link out, never waiting on one or reading the other.
  auto defs = Run(RepoDefinitionTool(), R"({"symbol": "Secret"})");
  // Secret is defined only in outside_'s secret.go, reachable from the repository through
  // src/leak.go, so an empty list shows that the link was not followed.
  ASSERT_TRUE(defs);
  EXPECT_EQ((*defs)["definitions"], Json::array());
  auto all = Run(RepoSymbolsTool(), R"({})");
  ASSERT_TRUE(all);
  for (const Json& hit : (*all)["results"]) EXPECT_NE(hit["path"], "src/leak.go");
}

TEST_F(RepoToolsTest, SearchWithRg) {
  const RepoSearchTool search;
  // The pattern starts with "-", which rg would take for an option if it were not placed after
  // "--".
  auto dash = Run(search, R"({"pattern": "-x marks"})");
  ASSERT_TRUE(dash) << dash.error().text();
  EXPECT_EQ((*dash)["matches"], Json::parse(R"([{"path":"README.md","line":1,"column":1,"snippet":"-x marks the spot"}])"));
  EXPECT_FALSE((*dash)["truncated"].get<bool>());

  // rg exits with 1 when nothing matches; the tool must turn that into an empty success, not an
  // error.
  auto none = Run(search, R"({"pattern": "no such text anywhere"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::parse(R"({"matches": [], "truncated": false})"));

  // One file named: rg still prints its path; the snippet keeps its colons.
  auto one = Run(search, R"({"pattern": "m\\[a:b\\]", "path": "src/app.go", "maxResults": 0})");
  // The JSON decodes to the regular expression m\[a:b\], whose escapes make the brackets literal;
  // a bare [a:b] would be a class matching one character. rg prints src/app.go:9:13:var table =
  // m[a:b] // Handler, so the parser must stop splitting after the column. A maxResults of 0 does
  // not suppress the match.
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ((*one)["matches"].size(), 1u);
  EXPECT_EQ((*one)["matches"][0]["path"], "src/app.go");
  EXPECT_EQ((*one)["matches"][0]["snippet"], "var table = m[a:b] // Handler");

  auto capped = Run(search, R"({"pattern": "Handler", "glob": "*.go", "maxResults": 1})");
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["matches"].size(), 1u);
  EXPECT_TRUE((*capped)["truncated"].get<bool>());

  // An unclosed group is a pattern error, for which rg exits with 2; the error carries that status
  // and then rg's own message.
  auto bad = Run(search, R"({"pattern": "("})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("repo_search failed: exit status 2: ")) << bad.error().text();

  auto calls = log_->Calls();
  ASSERT_EQ(calls.size(), 3u);  // every search with matches records them; none without
  EXPECT_EQ(calls[0], std::vector<std::string>{"README.md"});
}

TEST_F(RepoToolsTest, DefinitionsAreWholeNameCaseInsensitive) {
  auto defs = Run(RepoDefinitionTool(), R"({"symbol": " handler ", "path": "src\\"})");
  ASSERT_TRUE(defs) << defs.error().text();
  EXPECT_EQ((*defs)["path"], "src/");
  std::vector<std::string> names;
  for (const Json& d : (*defs)["definitions"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Handler", "HANDLER"}));
  EXPECT_EQ((*defs)["definitions"][0]["language"], "Go");
  auto lsp = Run(RepoLSPDefinitionTool(), R"({"symbol": "handler"})");
  ASSERT_TRUE(lsp);
  EXPECT_EQ((*lsp)["mode"], "lsp_fallback");
  EXPECT_EQ((*lsp)["path"], ".");
  EXPECT_EQ((*lsp)["definitions"].size(), 2u);  // dist and node_modules are not scanned
  // Both definitions lie in one file, and the recorded call names that file once.
  EXPECT_EQ(log_->Calls().back(), std::vector<std::string>{"src/app.go"});
}

TEST_F(RepoToolsTest, ReferencesWithAndWithoutRg) {
  auto with_rg = Run(RepoReferencesTool(), R"({"symbol": "a.b"})");
  ASSERT_TRUE(with_rg) << with_rg.error().text();
  ASSERT_EQ((*with_rg)["references"].size(), 1u);  // "axb" is no reference of "a.b"
  EXPECT_EQ((*with_rg)["references"][0]["path"], "src/a.b.go");
  EXPECT_EQ((*with_rg)["references"][0]["line"], 4);
  auto none = Run(RepoLSPReferencesTool(), R"({"symbol": "NothingLikeThis"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Json::parse(R"({"symbol":"NothingLikeThis","path":".","references":[],"truncated":false,
                                   "mode":"lsp_fallback"})"));

  // With no rg to be found on PATH the tool falls back to its own scan. The rg half of the test
  // has to come before this, since the change lasts while no_rg is in scope.
  kelvanto::testing::ScopedSnapshotEnv no_rg("PATH", "/nonexistent");
  auto scan = Run(RepoReferencesTool(), R"({"symbol": "Handler"})");
  ASSERT_TRUE(scan) << scan.error().text();
  // Source files only, outside generated folders; the link out and the FIFO are passed over.
  EXPECT_EQ(Paths((*scan)["references"]), (std::vector<std::string>{"src/app.go", "src/app.go"}));
  EXPECT_EQ((*scan)["references"][0], Json::parse(R"({"path":"src/app.go","line":3,"column":6,"snippet":"func Handler() {}"})"));
  // Generated folders are skipped only below the starting path, so naming dist itself gets it
  // scanned.
  auto in_dist = Run(RepoReferencesTool(), R"({"symbol": "Handler", "path": "dist"})");
  ASSERT_TRUE(in_dist);
  EXPECT_EQ(Paths((*in_dist)["references"]), std::vector<std::string>{"dist/bundle.js"});
  EXPECT_EQ(log_->Calls().back(), std::vector<std::string>{"dist/bundle.js"});
}

TEST_F(RepoToolsTest, TreeGlobOutlineStatusAndDiff) {
  // Depth 1 gives the root's own children in sorted order. dist and node_modules are missing,
  // while the link key is listed under its own name.
  auto tree = Run(RepoTreeTool(), R"({"maxDepth": 1})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(Paths((*tree)["entries"]), (std::vector<std::string>{"README.md", "docs", "key", "src", "web"}));
  // docs/build is a regular file and is listed, although generated folders are left out of the
  // tree.
  auto deep = Run(RepoTreeTool(), R"({"path": "docs"})");
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)["entries"], Json::parse(R"([{"path":"docs/build","type":"file"}])"));
  // src holds four entries, a.b.go, app.go, leak.go and x.go, so a limit of 2 must set truncated.
  auto two = Run(RepoTreeTool(), R"({"path": "src", "maxEntries": 2})");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["entries"].size(), 2u);
  EXPECT_TRUE((*two)["truncated"].get<bool>());

  // Unlike the content scans, the glob lists the link and the FIFO, since it matches names.
  auto glob = Run(RepoGlobTool(), R"({"pattern": "**/*.go"})");
  ASSERT_TRUE(glob);
  EXPECT_EQ(Paths((*glob)["matches"]), (std::vector<std::string>{"src/a.b.go", "src/app.go", "src/leak.go", "src/x.go"}));
  auto dirs = Run(RepoGlobTool(), R"({"pattern": "s*", "includeDirs": true})");
  ASSERT_TRUE(dirs);
  EXPECT_EQ((*dirs)["matches"][0], Json::parse(R"({"path":"src","type":"dir","size":0})"));
  // Starting inside node_modules still yields nothing, unlike the reference scan that starts at
  // dist.
  auto nm = Run(RepoGlobTool(), R"({"pattern": "*", "path": "node_modules/x"})");
  ASSERT_TRUE(nm);
  EXPECT_EQ((*nm)["matches"], Json::array());

  // The two sections are the template and script blocks; the symbol comes from inside the script
  // block.
  auto outline = Run(RepoOutlineTool(), R"({"path": "web/App.vue"})");
  ASSERT_TRUE(outline);
  EXPECT_EQ((*outline)["language"], "Vue");
  EXPECT_EQ((*outline)["symbols"][0]["kind"], "export default");
  EXPECT_EQ((*outline)["sections"].size(), 2u);

  // Only the first 512 KiB are outlined.
  WriteText(root() / "big.go", "func Early() {}\n" + std::string(600000, '/') + "\nfunc Late() {}\n");
  // Early's line takes 16 bytes, then come 600000 slashes and a newline, so Late starts at offset
  // 600017, beyond the cap of 524288.
  auto big = Run(RepoOutlineTool(), R"({"path": "big.go"})");
  ASSERT_TRUE(big);
  EXPECT_TRUE((*big)["truncated"].get<bool>());
  ASSERT_EQ((*big)["symbols"].size(), 1u);
  EXPECT_EQ((*big)["symbols"][0]["name"], "Early");
  // Must go before the status call, which expects exactly two untracked paths.
  std::filesystem::remove(root() / "big.go");

  auto status = Run(RepoStatusTool(), "{}");
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["isRepo"].get<bool>());
  EXPECT_EQ((*status)["branch"], "main");
  EXPECT_EQ((*status)["untracked"], Json::parse(R"(["key","src/leak.go"])"));  // git passes over the FIFO

  auto diff = Run(RepoDiffTool(), "{}");
  ASSERT_TRUE(diff) << diff.error().text();
  EXPECT_EQ((*diff)["root"], root().string());
  const std::string text = (*diff)["diff"];
  // For an untracked link git's diff shows the link's target path, not the target's contents. Mode
  // 120000 is git's mode for a symbolic link, so the links are in the diff while the outside text
  // is not.
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(text.find("func Secret"), std::string::npos);
  EXPECT_NE(text.find("new file mode 120000"), std::string::npos);

  kelvanto::testing::TempDir plain;
  // A folder without a repository is an ordinary answer for the status tool, not an error.
  auto not_repo = RepoStatusTool().Execute(testutil::CodeTurn(plain.path().string()), Json::object());
  ASSERT_TRUE(not_repo);
  EXPECT_FALSE((*not_repo)["isRepo"].get<bool>());

  // Reads recorded: the tree's listed folders and the outlined files, in call order.
  auto calls = log_->Calls();
  // Three tree calls (".", "docs", "src") and two outlines make five; the glob, status and diff
  // calls add none.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"."});
  EXPECT_EQ(calls[3], std::vector<std::string>{"web/App.vue"});
  EXPECT_EQ(calls[4], std::vector<std::string>{"big.go"});

  // A missing folder lists nothing, in both tools.
  auto no_glob = Run(RepoGlobTool(), R"({"pattern": "*", "path": "no/such"})");
  ASSERT_TRUE(no_glob) << no_glob.error().text();
  EXPECT_EQ((*no_glob)["matches"], Json::array());
  auto no_tree = Run(RepoTreeTool(), R"({"path": "no/such"})");
  ASSERT_TRUE(no_tree) << no_tree.error().text();
  EXPECT_EQ((*no_tree)["entries"], Json::array());
}

}  // namespace
}  // namespace kelvanto::tools::repo
