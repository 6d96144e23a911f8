// Query analysis of the library through a real model endpoint: the loopback fake speaks the
// OpenAI-compatible chat wire format, so the request the library builds and the replies it
// reads go over HTTP as they do in use.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "literature/service.h"
#include "models/openai.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;

// The query-analysis client over one endpoint, not streamed.
class EndpointClient final : public treeindex::LLMClient {
 public:
  explicit EndpointClient(std::shared_ptr<models::OpenAIProvider> provider) : provider_(std::move(provider)) {}
  // Turns the system prompt and the prompt into one chat request and waits for the whole reply. A
  // provider error is passed on unchanged, which is how AnalyzeQuery comes to report it beside the
  // rule analysis. The text is trimmed before the library reads it.
  Result<treeindex::LLMResponse> Generate(const Context& ctx, const treeindex::LLMRequest& req) override {
    models::Request r;
    r.SystemPrompt = req.systemPrompt;
    models::Message m;
    m.Role = "user";
    m.Content = req.prompt;
    r.Messages.push_back(std::move(m));
    r.Model = req.model;
    r.Temperature = req.temperature;
    r.MaxTokens = req.maxTokens;
    models::Response resp = KV_TRY(provider_->generate(ctx, r, false, {}));
    return treeindex::LLMResponse{std::string(base::TrimSpace(resp.Content)), resp.Model, resp.TokensUsed};
  }

 private:
  std::shared_ptr<models::OpenAIProvider> provider_;
};

// Gives each test a new library in a temporary home, with the fake endpoint as its only model.
class LiteratureQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = literature::Service::Open(home_.root() / "lit.db", home_.root() / "doc");
    ASSERT_TRUE(lib) << lib.error().text();
    lib_ = *lib;
    // The provider's own model is m0 while Analyze asks for m1, so the model in a recorded request
    // shows which of the two won.
    lib_->SetLLMClient(std::make_shared<EndpointClient>(models::NewOpenAIProvider("sk-test", server_.BaseURL(), "m0")));
  }
  // Returns the analysis even when the model call failed; the error goes to last_error_, which
  // every call overwrites, so check it before the next one.
  treeindex::QueryAnalysis Analyze(std::string_view query) {
    auto [result, err] = lib_->AnalyzeQuery(Context::Background(), query, "m1", true);
    last_error_ = err;
    return result.Analysis;
  }

  kelvanto::testing::TempHome home_;
  FakeOpenAIServer server_;
  std::shared_ptr<literature::Service> lib_;
  std::optional<Error> last_error_;
};

TEST_F(LiteratureQueryTest, RepliesOverHttp) {
  using treeindex::QueryAnalysis;
  const std::string q = "soil carbon methods";
  // The expected results build on the rule analysis, because a field the model leaves out keeps
  // the rule's value. usedLLM is true even for a reply without JSON, since the model did answer.
  QueryAnalysis rule = treeindex::RuleQueryAnalysis(q);
  rule.usedLLM = true;
  struct Case {
    std::string name, reply;
    QueryAnalysis want;
  };
  QueryAnalysis plain = rule;
  // A reply with no JSON in it becomes the reason, and the rest stays as the rules had it.
  plain.reason = "I cannot tell";
  // In the first case "Results" is lowercased and the unknown kind "figures" is dropped, leaving
  // {"results"}. The second case gives no terms, so the rule's terms stay.
  const std::vector<Case> cases = {
      {"fenced json",
       "```json\n{\"intent\":\"method\",\"terms\":[\"soil\"],\"preferredNodeKinds\":[\"Results\",\"figures\"]}\n```",
       {q, rule.rewrittenQuery, "method", {"soil"}, {"results"}, "", true}},
      {"prose around json", "Here you are: {\"intent\":\"result\",\"reason\":\"asks for numbers\"} Hope it helps.",
       {q, rule.rewrittenQuery, "result", rule.terms, {}, "asks for numbers", true}},
      {"plain words", "I cannot tell", plain},
  };
  for (const Case& c : cases) {
    server_.Enqueue(OpenAIReply().Content(c.reply));
    EXPECT_EQ(Analyze(q), c.want) << c.name;
    EXPECT_FALSE(last_error_) << c.name;
  }
  EXPECT_TRUE(server_.Problems().empty());
}

TEST_F(LiteratureQueryTest, RequestCarriesTheNormalisedOptionsAndTheQuotedQuery) {
  treeindex::LLMOptions o = treeindex::DefaultLLMOptions();
  o.temperature = 0;
  o.maxTokens = 300;
  lib_->SetTreeIndexOptions(treeindex::BuildOptions{}, o);
  server_.Enqueue(OpenAIReply().Content("{}"));
  (void)Analyze("say \"hi\"\nnow");
  // The second request changes only this limit: 300 was sent as it stood, while 0 must turn into
  // the default of 900.
  o.maxTokens = 0;
  lib_->SetTreeIndexOptions(treeindex::BuildOptions{}, o);
  server_.Enqueue(OpenAIReply().Content("{}"));
  (void)Analyze("x");

  const auto bodies = server_.ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const auto& first = bodies[0];
  EXPECT_EQ(first["model"], "m1");
  EXPECT_EQ(first["temperature"], 0.1);  // 0 means "not set"
  EXPECT_EQ(first["max_tokens"], 300);
  ASSERT_EQ(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  const std::string prompt = first["messages"][1]["content"];
  // The query is written as a quoted string, so its own quotes and line break arrive escaped and
  // cannot end the quotation or start a new prompt line.
  EXPECT_TRUE(prompt.ends_with("\n\nQuery: \"say \\\"hi\\\"\\nnow\"")) << prompt;
  EXPECT_EQ(bodies[1]["max_tokens"], 900);
  EXPECT_EQ(bodies[1]["temperature"], 0.1);
  EXPECT_TRUE(server_.Problems().empty());
}

TEST_F(LiteratureQueryTest, AFailedCallLeavesTheRuleAnalysisAndTheError) {
  server_.Enqueue(OpenAIReply::ErrorObject(500, "overloaded", "server_error"));
  const treeindex::QueryAnalysis got = Analyze("results of the trial");
  ASSERT_TRUE(last_error_);
  EXPECT_NE(last_error_->text().find("overloaded"), std::string::npos) << last_error_->text();
  // Compared with the untouched rule analysis, so usedLLM must be what the rules set, unlike in
  // RepliesOverHttp where an answer turns it on.
  EXPECT_EQ(got, treeindex::RuleQueryAnalysis("results of the trial"));
}

}  // namespace
}  // namespace kelvanto::app
