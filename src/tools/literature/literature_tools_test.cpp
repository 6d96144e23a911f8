/*
 * Drives the tools against a recording backend, so a test can see both what a tool asked of the
 * library and what it made of the answer. The fixture registers the tools and runs them by name
 * through a registry. A test sets canned values or an error on the shared backend, runs a tool,
 * then compares the result or the recorded call. GoogleTest builds a new fixture for each test, so
 * recorded calls and canned values never carry over from one test to the next. The tests at the
 * end do without the fixture and look at a null backend, the schemas and the printing of argument
 * values.
 */
#include "tools/literature/literature_tools.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "tools/literature/result_bound.h"
#include "tools/literature/literature_args.h"
#include "tools/literature/recording_backend.h"
#include "tools/registry.h"

namespace kelvanto::tools::literature {
namespace {

using base::Json;
using testing::RecordingBackend;

// The tools by name over one backend.
class LiteratureToolsTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so backend_ already exists when the tools
  // take it. They share it as a pointer to const while the fixture keeps the mutable one, which is
  // why a test can change the canned values after registration and the tools see the change.
  LiteratureToolsTest() {
    for (auto& t : NewLiteratureTools(backend_)) registry_.Register(t);
  }
  // Goes through the registry rather than calling a tool directly, so each test also depends on
  // the tool being registered under the name it is asked by.
  Result<Json> Run(std::string_view tool, const Json& args) {
    return registry_.Execute(ctx_, tool, args);
  }

  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  Registry registry_;
  // The value must be an int under the key "probe", since the recording backend looks it up with
  // Value<int>. Finding 41 in a recorded call shows that the tool handed on the caller's context
  // and not a new one.
  Context ctx_ = Context::Background().WithValue("probe", 41);
};

// One row for each way of reading an argument. The recorded arguments are compared whole, so a row
// fails on an extra or missing argument as well as on a wrong value, and the defaults have to be
// spelled out in each row.
TEST_F(LiteratureToolsTest, ArgumentsReachTheBackendReadAsTheToolSays) {
  struct Case {
    std::string name, tool;
    Json args;
    std::string op;
    Json want;  // the recorded arguments
  };
  // The limit rows fix the order of the steps. The number is tested for being above zero before it
  // is truncated: 0 and -3 fall back to 8, while 0.5 passes the test and becomes 0. The maximum is
  // then applied: 40 becomes 20, and 1e300, far outside the range of int, also becomes 20. A limit
  // given as text, such as "5", is not parsed and counts as absent. Flags are just as strict:
  // "false" and 1 are not booleans, so useTree stays on and useVector stays off.
  const std::vector<Case> cases = {
      {"search defaults", "literature_search", {{"query", "  graph  "}}, "SearchLiteratureForTool",
       {{"query", "graph"}, {"scope", ""}, {"limit", 8}}},
      {"search scope passed as read", "literature_search", {{"query", "q"}, {"scope", " online "}},
       "SearchLiteratureForTool", {{"query", "q"}, {"scope", "online"}, {"limit", 8}}},
      {"limit truncated", "literature_search", {{"query", "q"}, {"limit", 2.9}}, "SearchLiteratureForTool",
       {{"query", "q"}, {"scope", ""}, {"limit", 2}}},
      {"limit as text is the default", "literature_search", {{"query", "q"}, {"limit", "5"}},
       "SearchLiteratureForTool", {{"query", "q"}, {"scope", ""}, {"limit", 8}}},
      {"limit zero is the default", "literature_search", {{"query", "q"}, {"limit", 0}}, "SearchLiteratureForTool",
       {{"query", "q"}, {"scope", ""}, {"limit", 8}}},
      {"negative limit is the default", "literature_search", {{"query", "q"}, {"limit", -3}},
       "SearchLiteratureForTool", {{"query", "q"}, {"scope", ""}, {"limit", 8}}},
      {"a fraction below one passes as zero", "literature_search", {{"query", "q"}, {"limit", 0.5}},
       "SearchLiteratureForTool", {{"query", "q"}, {"scope", ""}, {"limit", 0}}},
      {"a limit above the schema's maximum is held there", "literature_search", {{"query", "q"}, {"limit", 40}},
       "SearchLiteratureForTool", {{"query", "q"}, {"scope", ""}, {"limit", 20}}},
      {"a huge limit is held at the maximum", "literature_rag", {{"query", "q"}, {"limit", 1e300}},
       "RAGLiteratureForTool", {{"query", "q"}, {"limit", 20}}},
      {"tree search at 50 asks for its maximum", "literature_tree_search", {{"query", "q"}, {"limit", 50}},
       "TreeSearchLiteratureForTool", {{"query", "q"}, {"limit", 20}}},
      {"file search above its maximum", "literature_file_search", {{"limit", 51}}, "FileSearchLiteratureForTool",
       {{"query", ""}, {"scope", "local"}, {"limit", 50}}},
      {"a numeric query is its text", "literature_rag", {{"query", 12}}, "RAGLiteratureForTool",
       {{"query", "12"}, {"limit", 8}}},
      {"file search without arguments", "literature_file_search", Json::object(), "FileSearchLiteratureForTool",
       {{"query", ""}, {"scope", "local"}, {"limit", 10}}},
      {"file search with a blank scope", "literature_file_search", {{"query", "a.pdf"}, {"scope", "  "}},
       "FileSearchLiteratureForTool", {{"query", "a.pdf"}, {"scope", "local"}, {"limit", 10}}},
      {"file search keeps a given scope and limit", "literature_file_search", {{"scope", "online"}, {"limit", 50}},
       "FileSearchLiteratureForTool", {{"query", ""}, {"scope", "online"}, {"limit", 50}}},
      {"tree search", "literature_tree_search", {{"query", "方法"}}, "TreeSearchLiteratureForTool",
       {{"query", "方法"}, {"limit", 8}}},
      {"hybrid defaults", "literature_hybrid_search", {{"query", "q"}}, "HybridSearchLiteratureForTool",
       {{"query", "q"}, {"limit", 8}, {"paperId", ""}, {"nodeKinds", Json::array()}, {"useVector", false},
        {"useTree", true}, {"useKeyword", true}, {"useLLM", false}, {"model", ""}}},
      {"hybrid flags only from booleans, kinds from a list", "literature_hybrid_search",
       {{"query", "q"}, {"useTree", "false"}, {"useKeyword", false}, {"useVector", 1}, {"useLLM", true},
        {"nodeKinds", Json::array({"method", " ", 3, nullptr})}, {"paperId", " p1 "}, {"model", " m "},
        {"limit", 30}},
       "HybridSearchLiteratureForTool",
       {{"query", "q"}, {"limit", 30}, {"paperId", "p1"}, {"nodeKinds", Json::array({"method", "3"})},
        {"useVector", false}, {"useTree", true}, {"useKeyword", false}, {"useLLM", true}, {"model", "m"}}},
      {"hybrid at 50 asks for its maximum", "literature_hybrid_search", {{"query", "q"}, {"limit", 50}},
       "HybridSearchLiteratureForTool",
       {{"query", "q"}, {"limit", 30}, {"paperId", ""}, {"nodeKinds", Json::array()}, {"useVector", false},
        {"useTree", true}, {"useKeyword", true}, {"useLLM", false}, {"model", ""}}},
      {"hybrid kinds that are not a list", "literature_hybrid_search", {{"query", "q"}, {"nodeKinds", "method"}},
       "HybridSearchLiteratureForTool",
       {{"query", "q"}, {"limit", 8}, {"paperId", ""}, {"nodeKinds", Json::array()}, {"useVector", false},
        {"useTree", true}, {"useKeyword", true}, {"useLLM", false}, {"model", ""}}},
      {"query analysis", "literature_query_analysis", {{"query", "q"}, {"useLLM", "yes"}, {"model", " gpt "}},
       "AnalyzeLiteratureQueryForTool", {{"query", "q"}, {"useLLM", false}, {"model", "gpt"}}},
      {"node", "literature_get_node", {{"nodeId", " n-1 "}}, "GetLiteratureNodeForTool", {{"nodeId", "n-1"}}},
      {"paper by a numeric id", "literature_get_paper", {{"id", 12}}, "GetLiteraturePaperForTool", {{"id", "12"}}},
      {"markdown by id only", "literature_get_markdown", {{"id", "p1"}}, "GetLiteratureMarkdownForTool",
       {{"doi", ""}, {"id", "p1"}}},
      {"markdown by doi only", "literature_get_markdown", {{"doi", " 10.1/x "}, {"id", nullptr}},
       "GetLiteratureMarkdownForTool", {{"doi", "10.1/x"}, {"id", ""}}},
  };
  for (const Case& c : cases) {
    // The backend keeps its calls across the rows, so a row measures its own effect against the
    // count before it.
    const size_t before = backend_->Calls().size();
    auto r = Run(c.tool, c.args);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    auto calls = backend_->Calls();
    // Exactly one new call: a tool that asked twice, or answered without asking, fails here. It
    // must stop the test, because back() below needs a list that is not empty.
    ASSERT_EQ(calls.size(), before + 1) << c.name;
    EXPECT_EQ(calls.back().op, c.op) << c.name;
    EXPECT_EQ(calls.back().args, c.want) << c.name;
    EXPECT_EQ(calls.back().probe, 41) << c.name << ": the turn's context reaches the backend";
  }
}

// The check comes before any backend work, and blank text counts as missing because it is trimmed
// first. The expected text is compared exactly, so rewording an error message means changing this
// table too.
TEST_F(LiteratureToolsTest, MissingRequiredTextFailsBeforeTheBackend) {
  struct Case {
    std::string tool;
    Json args;
    std::string error;
  };
  // Some rows give a value under the wrong key: "Query" is not "query", and literature_get_node
  // does not accept "id" in place of "nodeId". The Markdown tool fails only when both of its keys
  // are blank.
  const std::vector<Case> cases = {
      {"literature_search", Json::object(), "query is required"},
      {"literature_search", {{"query", nullptr}}, "query is required"},
      {"literature_search", {{"query", " \t\n"}}, "query is required"},
      {"literature_rag", {{"query", ""}}, "query is required"},
      {"literature_tree_search", {{"Query", "wrong case"}}, "query is required"},
      {"literature_hybrid_search", {{"query", "  "}, {"useLLM", true}}, "query is required"},
      {"literature_query_analysis", Json::object(), "query is required"},
      {"literature_get_node", {{"nodeId", " "}}, "nodeId is required"},
      {"literature_get_node", {{"id", "n-1"}}, "nodeId is required"},
      {"literature_get_paper", {{"id", nullptr}}, "id is required"},
      {"literature_get_markdown", Json::object(), "doi or id is required"},
      {"literature_get_markdown", {{"doi", " "}, {"id", ""}}, "doi or id is required"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.tool, c.args);
    ASSERT_FALSE(r) << c.tool << " " << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.tool << " " << c.args;
  }
  // Null arguments run as an empty object.
  auto r = Run("literature_search", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "query is required");
  // Covers the whole table as well as the null call, since nothing in this test is expected to
  // reach the backend.
  EXPECT_TRUE(backend_->Calls().empty());
}

// The backend starts out empty, then gets values, then an error, in that order: once fail is set,
// it overrides the canned values for each later call.
TEST_F(LiteratureToolsTest, ValuesAndErrorsComeBackUnchanged) {
  // Nothing found: null for a node or paper, [] for a list; neither is an error.
  auto paper = Run("literature_get_paper", {{"id", "missing"}});
  ASSERT_TRUE(paper);
  EXPECT_TRUE(paper->is_null());
  auto node = Run("literature_get_node", {{"nodeId", "missing"}});
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->is_null());
  auto none = Run("literature_search", {{"query", "q"}});
  ASSERT_TRUE(none);
  // An empty list must come out as [] and not as null, which is what the node and paper tools use
  // for not found.
  EXPECT_EQ(*none, Json::array());

  lit::Paper p;
  p.ID = "p1";
  p.Title = "Graphs";
  backend_->paper = p;
  backend_->search = {{p, 0.5, "…graphs…"}};
  auto found = Run("literature_get_paper", {{"id", "p1"}});
  ASSERT_TRUE(found);
  // Compared with the record's own JSON form, so a field added, dropped or renamed by the tool
  // would show. This works because the record is short enough for the size bound to leave it
  // alone.
  EXPECT_EQ(*found, Json(p));
  auto hits = Run("literature_search", {{"query", "graph"}});
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0], Json(backend_->search[0]));

  // The backend's errors, the library's included, pass through as they are.
  for (const char* text : {"literature service is not ready", "literature paper markdown not found", "disk I/O error"}) {
    backend_->fail = text;
    // The three tools return different types from the backend, one a single record and two lists
    // of different hits, so the error is seen to pass through regardless of the value type it
    // replaces.
    for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
             {"literature_get_markdown", {{"doi", "10.1/x"}}}, {"literature_file_search", Json::object()},
             {"literature_hybrid_search", {{"query", "q"}}}}) {
      auto r = Run(tool, args);
      ASSERT_FALSE(r) << tool;
      EXPECT_EQ(r.error().text(), text) << tool;
    }
  }
}

// A stored node of a Chinese paper as the library keeps it: a 1200-character preview (3.6 KB),
// a long summary, and the paper's metadata.
lit::TreeSearchResult ChineseNodeHit(int i) {
  // The sentence has 23 characters, so the loop stops at 53 copies, or 1219 characters. That
  // leaves enough text for each cut below, from 200 up to 1200. Each character takes three bytes
  // in UTF-8, which makes the hit heavy in bytes for its length in characters.
  std::string body;
  while (base::RuneCount(body) < 1200) body += "蛋白质折叠动力学的实验测量与分子模拟结果比较。";
  lit::TreeSearchResult hit;
  // The index is part of the node ID, the paper ID and the DOI, so the test can rebuild the
  // expected strings from a hit's position alone.
  hit.Node.ID = fmt::format("node-{:04d}-0123456789abcdef", i);
  hit.Node.PaperID = fmt::format("paper-{:04d}", i);
  hit.Node.Kind = "results";
  hit.Node.Title = "结果与讨论";
  hit.Node.Path = "论文 / 结果与讨论";
  // The stored preview ends in three ASCII dots, not in the single character "…". The bound's own
  // cut can therefore be told apart from the library's.
  hit.Node.TextPreview = base::TruncateRunes(body, 1200) + "...";
  hit.Node.Summary = base::TruncateRunes(body, 500);
  hit.Paper.ID = hit.Node.PaperID;
  hit.Paper.Title = "溶菌酶折叠动力学";
  hit.Paper.Authors = "张三, 李四, 王五";
  hit.Paper.Abstract = base::TruncateRunes(body, 600);
  hit.Paper.FilePath = fmt::format("/home/u/.config/kelvanto/literature/files/{}/paper.pdf", hit.Paper.ID);
  hit.Paper.FileHash = std::string(64, 'a');
  hit.Paper.DOI = fmt::format("10.5555/fold.{}", i);
  hit.Snippet = base::TruncateRunes(body, 200);
  hit.Why = {"node_fts"};
  return hit;
}

// The size is checked on the serialised result, for the two searches whose hits carry a whole node
// and its paper. The limits cover one below both maximums (8), one above the tree search's 20 only
// as far as hybrid's 30 (30), and one above both (50).
TEST_F(LiteratureToolsTest, SearchResultsStayUnderTheBoundAtEveryLimit) {
  for (int asked : {8, 30, 50}) {
    SCOPED_TRACE(asked);
    // The library answers as many hits as it was asked for.
    const int tree_n = std::min(asked, 20), hybrid_n = std::min(asked, 30);
    // Without clearing, the hits of the previous round would stay in front: the second round would
    // hold 8 + 20 tree hits instead of 20.
    backend_->nodes.clear();
    backend_->hybrid.clear();
    for (int i = 0; i < tree_n; ++i) backend_->nodes.push_back(ChineseNodeHit(i));
    for (int i = 0; i < hybrid_n; ++i) {
      // A hybrid hit is the heavier one, because the preview goes into both Node.TextPreview and
      // Text. Its long texts come to about 11 KB in UTF-8, so 30 hits hold some 330 KB before
      // cutting, against about 150 KB for 20 tree hits.
      const lit::TreeSearchResult t = ChineseNodeHit(i);
      lit::HybridSearchResult h;
      h.ID = "node:" + t.Node.ID;
      h.Source = "tree";
      h.Paper = t.Paper;
      h.Node = t.Node;
      h.Title = t.Node.Title;
      h.Path = t.Node.Path;
      h.Kind = t.Node.Kind;
      h.Text = t.Node.TextPreview;
      h.Snippet = t.Snippet;
      h.Score = 1.0 / (i + 1);
      h.Why = {"tree"};
      backend_->hybrid.push_back(std::move(h));
    }
    for (const auto& [tool, n] : std::vector<std::pair<std::string, int>>{{"literature_tree_search", tree_n},
                                                                           {"literature_hybrid_search", hybrid_n}}) {
      // The recording backend ignores the limit and returns its whole list, which is why the lists
      // above are sized to the limit each tool passes on.
      auto r = Run(tool, {{"query", "折叠"}, {"limit", asked}});
      ASSERT_TRUE(r) << tool;
      EXPECT_LE(base::DumpJson(*r).size(), kResultMaxBytes) << tool;
      ASSERT_TRUE(r->is_array()) << tool;
      // Few hits keep all of them; previews are cut to a few hundred characters.
      if (asked == 8) {
        // Only the smallest request promises a full list. At 30 and 50 the result may be shorter,
        // as long as it fits the bound.
        EXPECT_EQ(r->size(), static_cast<size_t>(n)) << tool;
      }
      // An empty array would satisfy the size bound and skip the loop below, so it has to be ruled
      // out.
      ASSERT_FALSE(r->empty()) << tool;
      for (size_t i = 0; i < r->size(); ++i) {
        const Json& hit = (*r)[i];
        const Json& node = hit.at("node");
        // The extra one is for the "…" that marks the cut.
        EXPECT_LE(base::RuneCount(node.at("textPreview").get<std::string>()), kResultPreviewRunes + 1) << tool;
        EXPECT_TRUE(node.at("textPreview").get<std::string>().ends_with("…")) << tool;
        // What names the hit again stays whole.
        EXPECT_EQ(node.at("id"), fmt::format("node-{:04d}-0123456789abcdef", i)) << tool;
        // The expected path is built from the position in the result, so this and the ID check
        // also show that the hits kept are the first ones, in their original order.
        EXPECT_EQ(hit.at("paper").at("filePath"),
                  fmt::format("/home/u/.config/kelvanto/literature/files/paper-{:04d}/paper.pdf", i))
            << tool;
        EXPECT_EQ(hit.at("paper").at("doi"), fmt::format("10.5555/fold.{}", i)) << tool;
      }
    }
  }
}

// The same long text goes through both tools: the paper tool has to shorten it to fit the bound,
// the Markdown tool must not.
TEST_F(LiteratureToolsTest, APaperRecordFitsAndItsMarkdownComesWhole) {
  std::string text;
  while (text.size() < 400 * 1024) text += "Lysozyme folds through a molten globule intermediate. ";
  lit::Paper p;
  p.ID = "p1";
  p.Title = "Folding";
  p.Abstract = "A short abstract.";
  // The text passes 400 KB and is stored twice, here and in ContentMarkdown, so the record starts
  // out at over 800 KB.
  p.ContentText = text;
  p.ContentMarkdown = "# Folding\n\n" + text;
  p.FilePath = "/data/files/p1/folding.pdf";
  backend_->paper = p;
  auto r = Run("literature_get_paper", {{"id", "p1"}});
  ASSERT_TRUE(r);
  EXPECT_LE(base::DumpJson(*r).size(), kResultMaxBytes);
  EXPECT_EQ(r->at("id"), "p1");
  EXPECT_EQ(r->at("abstract"), "A short abstract.") << "a single record keeps its short texts whole";
  EXPECT_EQ(r->at("filePath"), "/data/files/p1/folding.pdf");
  EXPECT_TRUE(r->at("contentText").get<std::string>().starts_with("Lysozyme folds"));
  // The source text is plain ASCII, so a "…" at the end can only come from the cut.
  EXPECT_TRUE(r->at("contentText").get<std::string>().ends_with("…"));

  // The Markdown tool's job is the whole body.
  backend_->markdown.PaperID = "p1";
  backend_->markdown.Markdown = p.ContentMarkdown;
  auto md = Run("literature_get_markdown", {{"id", "p1"}});
  ASSERT_TRUE(md);
  EXPECT_EQ(md->at("markdown"), p.ContentMarkdown);

  // A small record is not touched at all.
  p.ContentText = p.ContentMarkdown = "short";
  // The backend holds its own copy of the paper, so the shortened texts reach it only through this
  // second assignment.
  backend_->paper = p;
  auto small = Run("literature_get_paper", {{"id", "p1"}});
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, Json(p));
}

// Calls the tools directly with empty arguments. Most of them would answer that a text is
// required, so getting the backend message instead proves the order of the two checks.
TEST(LiteratureTools, WithoutABackendEveryToolRefusesFirst) {
  for (const auto& tool : NewLiteratureTools(nullptr)) {
    // Even a call that lacks its required text: the backend check comes first.
    auto r = tool->Execute(Context::Background(), Json::object());
    ASSERT_FALSE(r) << tool->Name();
    EXPECT_EQ(r.error().text(), kBackendNotReady) << tool->Name();
  }
}

TEST(LiteratureTools, NineServiceToolsInRegistrationOrderWithTheirSchemas) {
  struct Want {
    std::string name;
    std::vector<std::string> required;
    int max_limit;  // 0: no limit
  };
  // The order of the rows is part of the test, since tools are matched by position. Markdown lists
  // nothing as required because a plain list cannot say "doi or id"; that rule is enforced when
  // the tool runs.
  const std::vector<Want> want = {
      {"literature_file_search", {}, 50},        {"literature_search", {"query"}, 20},
      {"literature_rag", {"query"}, 20},         {"literature_tree_search", {"query"}, 20},
      {"literature_hybrid_search", {"query"}, 30}, {"literature_query_analysis", {"query"}, 0},
      {"literature_get_node", {"nodeId"}, 0},    {"literature_get_paper", {"id"}, 0},
      {"literature_get_markdown", {}, 0},
  };
  auto tools = NewLiteratureTools(std::make_shared<RecordingBackend>());
  // Stops on a different count, because the loop indexes both lists with the same i.
  ASSERT_EQ(tools.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Tool& t = *tools[i];
    EXPECT_EQ(t.Name(), want[i].name);
    // The service name is read through McpTool, so a tool derived from Tool alone fails here
    // instead of being used through a null pointer.
    auto* mcp = dynamic_cast<const McpTool*>(&t);
    ASSERT_NE(mcp, nullptr) << t.Name();
    EXPECT_EQ(mcp->McpServerName(), "literature-library");
    const Json schema = t.Schema();
    EXPECT_EQ(schema["type"], "object") << t.Name();
    // A schema that leaves "required" out is treated like one with an empty list.
    EXPECT_EQ(schema.value("required", Json::array()), Json(want[i].required)) << t.Name();
    for (const auto& r : want[i].required) EXPECT_TRUE(schema["properties"].contains(r)) << t.Name();
    // The limit's schema is compared whole, so its type and its minimum of 1 are fixed along with
    // the maximum. A tool without a limit must not mention one.
    if (want[i].max_limit) {
      EXPECT_EQ(schema["properties"]["limit"], (Json{{"type", "integer"}, {"minimum", 1}, {"maximum", want[i].max_limit}}))
          << t.Name();
    } else {
      EXPECT_FALSE(schema["properties"].contains("limit")) << t.Name();
    }
    EXPECT_FALSE(t.Description().empty());
  }
  // The scope's three values, the empty one first.
  EXPECT_EQ(tools[1]->Schema()["properties"]["scope"]["enum"], Json::array({"", "local", "online"}));

  // Offered only in turns that allow the service, in either runtime.
  Registry registry;
  registry.RegisterAll(tools);
  // With no service allowed nothing is offered, and the next line shows that a similar name such
  // as "literature_mcp" does not count either: the service name has to match.
  EXPECT_TRUE(registry.ListForRuntime("assistant", {}).empty());
  EXPECT_TRUE(registry.ListForRuntime("assistant", {"schedule_mcp", "literature_mcp"}).empty());
  EXPECT_EQ(registry.ListForRuntime("assistant", {"literature-library"}).size(), 9u);
  EXPECT_EQ(registry.ListForRuntime("code", {"literature-library"}).size(), 9u);
}

TEST(LiteratureArgs, ValuesPrintInTheirDefaultForm) {
  // Floats turn to exponent form at both ends: 123456.0 is written out but 1e6 becomes 1e+06, and
  // 0.0001 is written out but 0.00001 becomes 1e-05. A whole float loses its fraction, so 12.0
  // reads like 12. The largest unsigned 64-bit value must not pass through a signed type, which
  // would turn it negative. Map keys come out sorted, whatever order they were given in.
  const std::vector<std::pair<Json, std::string>> cases = {
      {12, "12"},
      {-7, "-7"},
      {Json(18446744073709551615ull), "18446744073709551615"},
      {2.5, "2.5"},
      {12.0, "12"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {true, "true"},
      {nullptr, "<nil>"},
      {Json::array({1, "a", nullptr, false}), "[1 a <nil> false]"},
      {Json{{"b", 1}, {"a", Json::array({"x"})}}, "map[a:[x] b:1]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(literatureValueText(value), text) << value;
  // Trimming applies to the finished text and not to the values inside it, so the spaces around b
  // survive within the brackets.
  EXPECT_EQ(literatureStringParam(Json{{"k", Json{{"a", " b "}}}}, "k"), "map[a: b ]");
  EXPECT_EQ(literatureStringParam(Json{{"k", " x "}}, "K"), "") << "keys match exactly";
  EXPECT_EQ(literatureStringParam(Json::array({"x"}), "k"), "") << "arguments that are not an object";
}

}  // namespace
}  // namespace kelvanto::tools::literature
