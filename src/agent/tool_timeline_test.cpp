/*
 * Checks how a tool call's name, arguments and result turn into the phase and meta of a timeline
 * step. The meta tests mostly compare dumped JSON text, so key order and the absence of a key
 * count as much as the values. The last test calls the file and source counters and the path check
 * directly, where each rule can be seen apart from the others.
 */
#include "agent/tool_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace kelvanto::agent {
namespace {

TEST(ToolTimelineTest, Phase) {
  struct Case {
    std::string tool;
    std::string phase;
  };
  // An unknown name and the empty name both fall back to "tool", while the padded upper-case name
  // still matches "search".
  const std::vector<Case> cases = {
      {"repo_lsp_references", "search"}, {"repo_glob", "search"},   {"mcp_merge_docs", "search"},  // "rg" in "merge"
      {"workspace_read", "fetch"},       {"browser_get", "fetch"},  {"repo_outline", "fetch"},
      {"repo_write", "edit"},            {"skill_create", "edit"},  {"repo_ast_edit", "edit"},
      {"system_run", "command"},         {"repo_verify", "command"}, {"process_stop", "command"},
      {"repo_status", "tool"},           {"browser", "tool"},       {" REPO_SEARCH ", "search"},
      {"", "tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolTimelinePhase(c.tool), c.phase) << c.tool;
}

TEST(ToolTimelineTest, MetaOfAnAnnouncedCall) {
  const Json args = {{"query", " golden price "}, {"pattern", ""}};
  EXPECT_EQ(toolTimelineMeta("browser", args, Json(nullptr), nullptr).dump(),
            R"({"toolName":"browser","success":true,"query":"golden price"})");
  // The first non-blank text wins over the names' order; "pattern" is blank here.
  EXPECT_EQ(toolTimelineMeta("repo_search", Json{{"q", " "}, {"pattern", "TODO"}}, Json(nullptr), nullptr)["query"], "TODO");
  // Without a text, the first element of the first non-empty list.
  EXPECT_EQ(toolTimelineMeta("x", Json{{"command", Json::array()}, {"url", Json::array({" a ", "b"})}}, Json(nullptr), nullptr)["query"], "a");
  EXPECT_EQ(toolTimelineMeta("x", Json::object(), Json(nullptr), nullptr).dump(), R"({"toolName":"x","success":true})");
  const std::string long_query(130, 'q');
  // 130 characters are cut to the first 120 and three dots are added, so the stored text is 123
  // long.
  EXPECT_EQ(toolTimelineMeta("x", Json{{"query", long_query}}, Json(nullptr), nullptr)["query"], std::string(120, 'q') + "...");
}

TEST(ToolTimelineTest, MetaCountsFilesAndSources) {
  const Error err("boom");
  const Json args = {{"path", "src/main.go"}};
  // Three files remain: src/main.go, src/util.go and web/app.vue, since duplicates and padding
  // collapse and README does not look like a path. Three sources remain: the https address once,
  // "Offline note", and "Via FTP", which counts by title because its url does not start with http.
  const Json result = {
      {"files", Json::array({"src/main.go", "src/util.go", "src/util.go", "README"})},
      {"matches", Json::array({Json{{"filePath", "web/app.vue"}}, Json{{"File_Path", " web/app.vue "}}})},
      {"results", Json::array({Json{{"url", "https://a.example/"}, {"title", "A"}},
                               Json{{"url", " https://a.example/ "}},
                               Json{{"title", "Offline note"}},
                               Json{{"url", "ftp://x"}, {"title", "Via FTP"}},
                               Json{{"title", ""}}})},
  };
  // A non-null error makes success false, and the "path" argument yields no "query" in the
  // expected text.
  const Json meta = toolTimelineMeta("repo_search", args, result, &err);
  EXPECT_EQ(meta.dump(), R"({"toolName":"repo_search","success":false,"files":3,"sources":3})");
}

TEST(ToolTimelineTest, FileAndSourceCounting) {
  const Json listed_twice = {{"paths", Json::array({"a/b.go", "a/b.go"})}};
  EXPECT_EQ(timelineFileCount({&listed_twice}), 1u);
  // Only doc.md counts: the first text has no path mark, and the line feed rules out the second
  // despite its slash.
  const Json notes = Json::array({"plain words", "multi\nline/x", "doc.md"});
  EXPECT_EQ(timelineFileCount({&notes}), 1u);
  const Json nested = {{"a", {{"b", {{"SourcePath", "lib\\x.ts"}}}}}};
  // A null pointer in the list is skipped.
  EXPECT_EQ(timelineFileCount({&nested, nullptr}), 1u);
  // A path-like key is not enough; its value must look like a path as well.
  const Json not_path = {{"path", "README"}};
  EXPECT_EQ(timelineFileCount({&not_path}), 0u);

  EXPECT_EQ(timelineSourceCount(Json::array({Json{{"url", "http://x"}}, Json{{"url", "http://x"}}})), 1u);
  EXPECT_EQ(timelineSourceCount(Json("https://x")), 0u);
  EXPECT_EQ(timelineSourceCount(Json{{"title", 42}}), 1u);  // a number's text form is a title

  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"src/a", true}, {"C:\\x", true}, {"main.go", true}, {"app.vue", true}, {"cfg.json", true},
      {"notes.md", true}, {"index.ts", true}, {"README", false}, {"", false}, {"a/b\nc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeTimelinePath(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kelvanto::agent
