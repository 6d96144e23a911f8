/*
 * Pins how the repo tools read their context and arguments, and the fixed parts of their schemas.
 * The first test sends the same contexts through repoRootFromContext and through a real tool, so
 * the shared gate and a tool built on it must answer with one text. The second reads one JSON
 * object through the argument helpers, where a value of the wrong type falls back instead of
 * failing. The third builds the tools through their common base and checks names, descriptions and
 * some defaults.
 */
#include "tools/repo/frame.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/temp_home.h"
#include "tools/repo/test_util.h"
#include "tools/repo/tools.h"

namespace kelvanto::tools::repo {
namespace {

TEST(RepoRootFromContext, ItsFiveTexts) {
  kelvanto::testing::TempDir dir;
  // The unnamed stream is destroyed at the end of this statement, which closes the file, so it
  // exists before a case inspects it.
  std::ofstream(dir.path() / "file") << "x";
  Context no_code = workspace::WithCtxValue(Context::Background(), workspace::kRepoPathKey, dir.path().string());
  Context code_false = workspace::WithCtxValue(no_code, workspace::kCodeModeKey, false);
  // Text in place of a bool: the mode counts only as a real true, so "true" must be refused like
  // false.
  Context code_text = workspace::WithCtxValue(no_code, workspace::kCodeModeKey, "true");
  Context no_path = workspace::WithCtxValue(Context::Background(), workspace::kCodeModeKey, true);
  // Each context breaks one condition. The first three hold a valid path, so their error can come
  // only from the mode; the rest have the mode on and fail on the path.
  struct Case {
    Context ctx;
    std::string error;
  } cases[] = {
      {no_code, "repo tools are only available for Code Agent runtime"},
      {code_false, "repo tools are only available for Code Agent runtime"},
      {code_text, "repo tools are only available for Code Agent runtime"},
      {no_path, "repo path is not set"},
      {testutil::CodeTurn("   "), "repo path is not set"},
      {testutil::CodeTurn((dir.path() / "missing").string()),
       "inspect repo path: stat " + (dir.path() / "missing").string() + ": no such file or directory"},
      {testutil::CodeTurn((dir.path() / "file").string()),
       "repo path is not a directory: " + (dir.path() / "file").string()},
  };
  for (const Case& c : cases) {
    auto r = repoRootFromContext(c.ctx);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    // Every tool stops at the same error before reading its arguments.
    auto t = RepoStatusTool().Execute(c.ctx, Json::object());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), c.error);
  }
  // Outer spaces and the trailing slash are dropped, so " /tmp/x/ " comes back as "/tmp/x".
  auto ok = repoRootFromContext(testutil::CodeTurn(" " + dir.path().string() + "/ "));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, dir.path().string());
}

TEST(Args, LenientReading) {
  Json args = Json::parse(R"({"s": 3, "t": "x", "n": 7.9, "neg": -2, "str": "5", "b": "true", "yes": true,
                             "list": [" a ", "", 3, "b", null], "one": "a"})");
  EXPECT_EQ(StringArg(args, "s"), "");
  EXPECT_EQ(StringArg(args, "t"), "x");
  // A fraction is cut, not rounded: 7.9 gives 7.
  EXPECT_EQ(IntArg(args, "n", 100), 7);
  // A negative number takes the default, which lets callers cast the result to an unsigned size.
  EXPECT_EQ(IntArg(args, "neg", 100), 100);
  EXPECT_EQ(IntArg(args, "str", 100), 100);
  EXPECT_EQ(IntArg(args, "missing", 100), 100);
  EXPECT_FALSE(BoolArg(args, "b"));
  EXPECT_TRUE(BoolArg(args, "yes"));
  // Items are trimmed, and empty or non-text ones are dropped, so five items leave two.
  EXPECT_EQ(stringSliceParam(args, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(stringSliceParam(args, "one").has_value());
  EXPECT_FALSE(stringSliceParam(args, "missing").has_value());
  // An empty list is present but empty, unlike the missing one above, so a caller can tell the two
  // apart.
  EXPECT_EQ(stringSliceParam(Json::parse(R"({"l": []})"), "l"), std::vector<std::string>{});
}

TEST(RepoTools, SchemasAndDescriptions) {
  std::vector<std::unique_ptr<Tool>> all;
  all.push_back(std::make_unique<RepoStatusTool>());
  all.push_back(std::make_unique<RepoTreeTool>());
  all.push_back(std::make_unique<RepoGlobTool>());
  all.push_back(std::make_unique<RepoStatsTool>());
  all.push_back(std::make_unique<RepoOutlineTool>());
  all.push_back(std::make_unique<RepoSymbolsTool>());
  all.push_back(std::make_unique<RepoSearchTool>());
  all.push_back(std::make_unique<RepoDiffTool>());
  all.push_back(std::make_unique<RepoDefinitionTool>());
  all.push_back(std::make_unique<RepoLSPDefinitionTool>());
  all.push_back(std::make_unique<RepoReferencesTool>());
  all.push_back(std::make_unique<RepoLSPReferencesTool>());
  all.push_back(std::make_unique<RepoTaskClassifyTool>());
  for (const auto& t : all) {
    EXPECT_TRUE(t->Name().starts_with("repo_"));
    EXPECT_TRUE(t->Description().starts_with("Code Agent only. ")) << t->Name();
    Json s = t->Schema();
    EXPECT_EQ(s["type"], "object") << t->Name();
    EXPECT_TRUE(s["properties"].is_object()) << t->Name();
  }
  EXPECT_EQ(RepoTreeTool().Schema()["properties"]["maxDepth"]["default"], 3);
  EXPECT_EQ(RepoGlobTool().Schema()["required"], Json::array({"pattern"}));
  EXPECT_EQ(RepoDefinitionTool().Schema()["properties"]["maxResults"]["default"], 50);
  EXPECT_FALSE(RepoReferencesTool().Schema()["properties"]["symbol"].contains("description"));
}

}  // namespace
}  // namespace kelvanto::tools::repo
