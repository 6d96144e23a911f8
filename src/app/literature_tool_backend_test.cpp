// The literature tools over the application's back-end and a real library: the library that
// is open at call time answers, none answers "not ready", and both keyword searches stay local.
#include "app/literature_tool_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/literature_service.h"
#include "base/json.h"
#include "literature/test_util.h"
#include "tests/support/temp_home.h"
#include "tools/literature/literature_tools.h"
#include "tools/registry.h"

namespace kelvanto::app {
namespace {

using base::Json;

class LiteratureToolBackendTest : public literature::testing::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    registry_.RegisterAll(tools::literature::NewLiteratureTools(backend_));
  }
  Result<Json> Run(std::string_view tool, const Json& args) { return registry_.Execute(ctx_, tool, args); }
  std::string Fails(std::string_view tool, const Json& args) {
    auto r = Run(tool, args);
    EXPECT_FALSE(r) << tool << " " << args << " gave " << (r ? r->dump() : "");
    return r ? "" : r.error().text();
  }

  std::shared_ptr<literature::Service> current_;  // what the source hands out
  std::shared_ptr<LiteratureToolBackend> backend_ =
      std::make_shared<LiteratureToolBackend>([this] { return current_; });
  tools::Registry registry_;
};

// One call of each tool that passes the tool's own checks.
const std::vector<std::pair<std::string, Json>> kOneCallEach = {
    {"literature_file_search", Json::object()},
    {"literature_search", {{"query", "graph"}}},
    {"literature_rag", {{"query", "graph"}}},
    {"literature_tree_search", {{"query", "graph"}}},
    {"literature_hybrid_search", {{"query", "graph"}}},
    {"literature_query_analysis", {{"query", "graph"}}},
    {"literature_get_node", {{"nodeId", "n"}}},
    {"literature_get_paper", {{"id", "p"}}},
    {"literature_get_markdown", {{"id", "p"}}},
};

TEST_F(LiteratureToolBackendTest, WithoutAnOpenLibraryEveryOperationIsNotReady) {
  for (const auto& [tool, args] : kOneCallEach) EXPECT_EQ(Fails(tool, args), literature::kNotReady) << tool;
  // A library closed under the back-end answers for itself: what needs the database is not
  // ready, file search lists nothing and the rule analysis needs no database.
  current_ = lib_;
  ASSERT_TRUE(lib_->Close());
  for (const auto& [tool, args] : kOneCallEach) {
    auto r = Run(tool, args);
    if (tool == "literature_file_search") {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, Json::array());
    } else if (tool == "literature_query_analysis") {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ((*r)["analysis"]["query"], "graph");
    } else {
      EXPECT_EQ(Fails(tool, args), literature::kNotReady) << tool;
    }
  }
}

TEST_F(LiteratureToolBackendTest, TheOpenLibraryAnswersAndBothKeywordSearchesStayLocal) {
  current_ = lib_;
  Put({.ID = "p1", .Title = "Graph neural networks", .DOI = "10.1000/gnn", .Abstract = "graph learning",
       .ContentText = "graph methods in practice", .ContentMarkdown = "# Graph\n\nmethods"});
  // Every scope, the cloud one included, searches the local records.
  for (const char* scope : {"", "local", "online"}) {
    auto hits = Run("literature_search", {{"query", "graph"}, {"scope", scope}});
    ASSERT_TRUE(hits) << scope << ": " << hits.error().text();
    ASSERT_EQ(hits->size(), 1u) << scope;
    EXPECT_EQ((*hits)[0]["paper"]["id"], "p1");
    auto files = Run("literature_file_search", {{"query", "graph"}, {"scope", scope}});
    ASSERT_TRUE(files) << scope << ": " << files.error().text();
    ASSERT_EQ(files->size(), 1u) << scope;
    EXPECT_EQ((*files)[0]["paperId"], "p1");
  }

  auto paper = Run("literature_get_paper", {{"id", " p1 "}});
  ASSERT_TRUE(paper);
  EXPECT_EQ((*paper)["doi"], "10.1000/gnn");
  auto missing = Run("literature_get_paper", {{"id", "nobody"}});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_null());
  auto no_node = Run("literature_get_node", {{"nodeId", "nobody"}});
  ASSERT_TRUE(no_node);
  EXPECT_TRUE(no_node->is_null());

  auto md = Run("literature_get_markdown", {{"doi", "10.1000/gnn"}});
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_EQ((*md)["markdown"], "# Graph\n\nmethods");
  EXPECT_EQ(Fails("literature_get_markdown", {{"doi", "10.9999/none"}}), "literature paper markdown not found");
  EXPECT_EQ(Fails("literature_get_markdown", {{"id", "nobody"}}), "literature paper markdown not found");

  auto chunks = Run("literature_rag", {{"query", "graph"}});
  ASSERT_TRUE(chunks) << chunks.error().text();
  EXPECT_FALSE(chunks->empty());
  auto hybrid = Run("literature_hybrid_search", {{"query", "graph"}, {"useTree", false}});
  ASSERT_TRUE(hybrid) << hybrid.error().text();
  ASSERT_FALSE(hybrid->empty());
  for (const Json& h : *hybrid) EXPECT_EQ(h["source"], "keyword") << "tree search was switched off";
  auto analysis = Run("literature_query_analysis", {{"query", "graph"}});
  ASSERT_TRUE(analysis) << analysis.error().text();
  EXPECT_EQ((*analysis)["analysis"]["usedLLM"], false);
}

TEST_F(LiteratureToolBackendTest, EachCallTakesTheLibraryOpenAtThatMoment) {
  current_ = lib_;
  Put({.ID = "old", .Title = "Old graph paper"});
  auto next = literature::Service::Open(home_.path() / "other" / "kelvanto.db", home_.path() / "other" / "doc");
  ASSERT_TRUE(next) << next.error().text();
  current_ = *next;  // the library was replaced: the next call reads the new one
  auto hits = Run("literature_search", {{"query", "graph"}});
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_TRUE(hits->empty());
  // Once detached (the literature service is gone) nothing is read any more.
  backend_->Detach();
  EXPECT_EQ(Fails("literature_search", {{"query", "graph"}}), literature::kNotReady);
}

}  // namespace
}  // namespace kelvanto::app

namespace kelvanto::app {
namespace {

// Tool calls running while the library is re-opened again and again: each call either runs
// on the library it took or finds none, and fails in no other way. Under the sanitizers this
// also shows that no call touches a library after it was released.
TEST(LiteratureToolBackendConcurrency, CallsDuringReopeningsNeverMeetAClosedLibrary) {
  kelvanto::testing::TempHome home;
  LiteratureService service;
  service.InitLiteratureService("reader");
  ASSERT_NE(service.Library(), nullptr);
  ASSERT_TRUE(service.UpsertLiteraturePaper({.ID = "p1", .Title = "Graph theory", .ContentText = "graph"}));
  auto tools = tools::literature::NewLiteratureTools(service.ToolBackend());
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::string> unexpected;
  std::mutex mu;
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      const auto& tool = tools[t % 2 == 0 ? 1 : 7];  // literature_search, literature_get_paper
      const Json args = t % 2 == 0 ? Json{{"query", "graph"}} : Json{{"id", "p1"}};
      while (!stop.load()) {
        auto r = tool->Execute(Context::Background(), args);
        if (r) {
          ++answered;
        } else if (r.error().text() != literature::kNotReady) {
          std::lock_guard lock(mu);
          unexpected.push_back(r.error().text());
          ++failed;
        }
      }
    });
  }
  for (int i = 0; i < 40; ++i) service.InitLiteratureService("reader");
  // Stop only once some call was answered, so the callers did run.
  while (answered.load() == 0 && failed.load() == 0) std::this_thread::yield();
  stop = true;
  callers.clear();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  auto last = tools[1]->Execute(Context::Background(), Json{{"query", "graph"}});
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(last->size(), 1u);
}

}  // namespace
}  // namespace kelvanto::app
