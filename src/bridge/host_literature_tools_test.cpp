// The agent's literature tools through the real kelvanto-host: a turn whose session selects
// "literature-library" is offered the nine tools and gets the stored paper back from the
// model's search; a turn without the service is offered none; and the searches never reach
// the cloud, whatever scope the model asks for.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/chat_turn_test_util.h"
#include "base/files.h"
#include "bridge/test_bridge_client.h"
#include "config/paths.h"
#include "tests/support/fake_cloud_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::FakeCloudServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;

const std::vector<std::string> kLiteratureTools = {
    "literature_file_search",    "literature_get_markdown", "literature_get_node",
    "literature_get_paper",      "literature_hybrid_search", "literature_query_analysis",
    "literature_rag",            "literature_search",       "literature_tree_search"};

std::vector<std::string> OfferedLiteratureTools(const Json& body) {
  std::vector<std::string> names;
  for (const auto& t : body.value("tools", Json::array())) {
    const std::string name = t["function"]["name"];
    if (name.starts_with("literature_")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class HostLiteratureToolsTest : public ::testing::Test {
 protected:
  HostLiteratureToolsTest() {
    kelvanto::testing::SetUpHome(app::testing::FakeServerConfig(server_, "sk-test"));
  }
  Json Result(std::string_view method, Json args) { return client_.Result(method, args); }
  // Connects to the host and makes the bot and the session of the turns.
  void Connect(const HostProcess& host) {
    ASSERT_TRUE(host.ok()) << host.line();
    ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
    bot_ = Result("CreateBot", Json::array({Json{{"name", "Reader"}}}))["id"];
    session_ = Result("CreateChatSession", Json::array({Json{{"bot_id", bot_}}}))["id"];
  }
  // Sends a message and reads events until the turn's summary has run (its last request).
  bool Turn(std::string_view text, const Json& mcp_servers) {
    Result("SendChatStream", Json::array({text, "", bot_, session_, mcp_servers}));
    while (auto frame = client_.Read()) {
      if (frame->value("event", "") == "sessions:refresh") return true;
    }
    return false;
  }
  // The streamed requests of the turns, in order (the blocking summaries left out).
  std::vector<Json> TurnBodies() const {
    std::vector<Json> out;
    for (const auto& b : server_.ChatBodies()) {
      if (b.value("stream", false)) out.push_back(b);
    }
    return out;
  }

  kelvanto::testing::TempHome home_;
  FakeOpenAIServer server_{"sk-test"};
  FakeCloudServer cloud_;
  // The host inherits it: any cloud request of the library would land in the fake's log.
  kelvanto::testing::ScopedEnv cloud_url_{"KELVANTO_CLOUD_URL", cloud_.BaseURL()};
  BridgeClient client_;
  std::string bot_, session_;
};

TEST_F(HostLiteratureToolsTest, OnlyATurnThatSelectsTheServiceGetsTheToolsAndTheirAnswers) {
  HostProcess host;
  ASSERT_NO_FATAL_FAILURE(Connect(host));
  Result("UpsertLiteraturePaper", Json::array({Json{{"id", "p1"},
                                                    {"title", "Graph neural networks"},
                                                    {"abstract", "graph learning survey"},
                                                    {"contentText", "graph methods in practice"}}}));

  // The model searches with the cloud scope, then answers; having called the service's tools,
  // the answer stands (the reminder to call a tool first is only for turns that called none).
  server_.Enqueue(OpenAIReply()
                      .ToolCall(0, "c1", "literature_search", R"({"query":"graph","scope":"online"})")
                      .ToolCall(1, "c2", "literature_file_search", R"({"query":"graph","scope":"online"})"));
  server_.Enqueue(OpenAIReply().Content("找到了一篇：Graph neural networks"));
  server_.Enqueue(app::testing::SummaryReply("文献", "检索", ""));
  ASSERT_TRUE(Turn("找图神经网络的论文", Json::array({"literature-library"})));

  // A turn whose session selects no service.
  server_.Enqueue(OpenAIReply().Content("好的"));
  server_.Enqueue(app::testing::SummaryReply("闲聊", "无", ""));
  ASSERT_TRUE(Turn("你好", Json::array()));

  const std::vector<Json> bodies = TurnBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The turn's status line for the service reaches the prompt.
  EXPECT_NE(bodies[0]["messages"][0]["content"].get<std::string>().find(
                "- literature-library: runtime=running, policy=session, effective=true, reason=allowed"),
            std::string::npos);
  for (int i : {0, 1}) EXPECT_EQ(OfferedLiteratureTools(bodies[i]), kLiteratureTools) << i;
  EXPECT_EQ(bodies[2]["messages"].back()["content"], "你好");
  EXPECT_TRUE(OfferedLiteratureTools(bodies[2]).empty()) << bodies[2]["tools"];

  // The second request carries both tools' answers: the stored paper, found locally.
  std::map<std::string, Json> results;
  for (const auto& m : bodies[1]["messages"]) {
    if (m["role"] != "tool") continue;
    auto parsed = base::ParseJson(m["content"].get<std::string>());
    ASSERT_TRUE(parsed) << m["content"];
    results[m["tool_call_id"]] = *parsed;
  }
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results["c1"].size(), 1u) << results["c1"];
  EXPECT_EQ(results["c1"][0]["paper"]["id"], "p1");
  EXPECT_EQ(results["c1"][0]["paper"]["title"], "Graph neural networks");
  ASSERT_EQ(results["c2"].size(), 1u) << results["c2"];
  EXPECT_EQ(results["c2"][0]["paperId"], "p1");

  EXPECT_TRUE(cloud_.Requests().empty()) << "a literature search reached the cloud";
  EXPECT_TRUE(server_.Problems().empty());
}

// Twelve papers of 1 MB each: the page's tree and hybrid searches and the model's tree and
// hybrid tools carry what a hit shows, not the papers' texts (a hybrid search at limit 50 used
// to reply with over 60 MB and lost the page's connection).
TEST_F(HostLiteratureToolsTest, TreeAndHybridResultsOfLargePapersStaySmall) {
  HostProcess host;
  ASSERT_NO_FATAL_FAILURE(Connect(host));
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    std::string filler;  // about 1 MB of this paper's own words
    for (int k = 0; filler.size() < (1u << 20); ++k) filler += " f" + n + "x" + std::to_string(k);
    std::string md = "# Glacier study " + n + "\n";
    for (int s = 0; s < 5; ++s) md += "## Glacier section " + std::to_string(s) + "\nGlacier survey g" + n + ".\n";
    md += "## Appendix\n" + filler + "\n";
    const Json stored = Result("UpsertLiteraturePaper", Json::array({Json{{"id", "big" + n},
                                                                          {"title", "Glacier " + n},
                                                                          {"authors", "A. Author"},
                                                                          {"contentMarkdown", md}}}));
    ASSERT_EQ(stored.value("id", ""), "big" + n) << stored.dump().substr(0, 300);
  }
  for (int limit : {12, 50}) {
    const Json hybrid = Result("HybridSearchLiterature", Json::array({Json{{"query", "glacier"}, {"limit", limit}}}));
    ASSERT_TRUE(hybrid.is_array()) << hybrid.dump().substr(0, 300);
    EXPECT_GE(hybrid.size(), 12u);
    EXPECT_LT(hybrid.dump().size(), 1u << 20) << limit;
    const Json tree = Result("TreeSearchLiterature", Json::array({"glacier", std::min(limit, 30)}));
    ASSERT_TRUE(tree.is_array()) << tree.dump().substr(0, 300);
    EXPECT_GE(tree.size(), 12u);
    EXPECT_LT(tree.dump().size(), 1u << 20) << limit;
    for (const Json& h : tree) EXPECT_EQ(h["paper"]["contentMarkdown"], "");
  }

  server_.Enqueue(OpenAIReply()
                      .ToolCall(0, "t1", "literature_tree_search", R"({"query":"glacier","limit":20})")
                      .ToolCall(1, "h1", "literature_hybrid_search", R"({"query":"glacier","limit":30})"));
  server_.Enqueue(OpenAIReply().Content("冰川研究有十二篇"));
  server_.Enqueue(app::testing::SummaryReply("文献", "检索", ""));
  ASSERT_TRUE(Turn("找冰川的论文", Json::array({"literature-library"})));
  const std::vector<Json> bodies = TurnBodies();
  ASSERT_GE(bodies.size(), 2u);
  std::map<std::string, std::string> results;
  for (const auto& m : bodies[1]["messages"]) {
    if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"];
  }
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [id, content] : results) {
    EXPECT_LT(content.size(), 64u << 10) << id;
    auto parsed = base::ParseJson(content);
    ASSERT_TRUE(parsed && parsed->is_array()) << id << ": " << content.substr(0, 300);
    EXPECT_GE(parsed->size(), 12u) << id;
    EXPECT_TRUE((*parsed)[0]["paper"]["title"].get<std::string>().starts_with("Glacier ")) << id;
  }
  EXPECT_TRUE(server_.Problems().empty());
}

}  // namespace
}  // namespace kelvanto::bridge
