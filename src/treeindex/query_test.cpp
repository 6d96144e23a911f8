/*
 * Checks the rule analysis, the two reply helpers and the full AnalyzeQuery path without a real
 * model. ScriptedClient stands in for the model: it gives a fixed reply and records each request,
 * so the tests can compare both the returned analysis and what was sent. The expected values for
 * replies build on RuleQueryAnalysis itself, so its own test pins the rules with literal values.
 */
#include "treeindex/query.h"

#include <gtest/gtest.h>

namespace kelvanto::treeindex {
namespace {

// Answers with a fixed reply (or error) and keeps the requests it saw.
class ScriptedClient : public LLMClient {
 public:
  explicit ScriptedClient(Result<LLMResponse> reply) : reply_(std::move(reply)) {}
  Result<LLMResponse> Generate(const Context&, const LLMRequest& req) override {
    // Stores a copy, because the request is a temporary that ends with the call in AnalyzeQuery.
    requests.push_back(req);
    return reply_;
  }
  std::vector<LLMRequest> requests;

 private:
  Result<LLMResponse> reply_;
};

// Model calls are off by default, so a test that expects one must start from here.
LLMOptions Enabled() {
  LLMOptions o = DefaultLLMOptions();
  o.enabled = true;
  return o;
}

// The table fixes the group order as well as the words: "methods and results" must be method. It
// also shows that "co-author_name a+b a a" keeps a single "a", and that an empty query gives no
// terms but still an intent.
TEST(RuleQueryAnalysis, GroupsTermsAndIntents) {
  struct Case {
    std::string query, intent;
    std::vector<std::string> kinds, terms;
  };
  const std::vector<Case> cases = {
      {"Where can I download the datasets?", "data_access", {"dataset", "data_availability", "supplement"},
       {"where", "can", "i", "download", "the", "datasets"}},
      {"methods and results", "method", {"methods", "dataset"}, {"methods", "and", "results"}},
      {"Main findings", "result", {"results", "discussion", "table", "figure"}, {"main", "findings"}},
      {"paper summary", "summary", {"abstract", "conclusion"}, {"paper", "summary"}},
      {"citation count", "reference", {"reference"}, {"citation", "count"}},
      {"土壤有机碳的变化", "general", {}, {"土壤有机碳的变化"}},
      {"co-author_name a+b a a", "general", {}, {"co", "author", "name", "a", "b"}},
      {"", "general", {}, {}},
  };
  for (const auto& c : cases) {
    const QueryAnalysis a = RuleQueryAnalysis(c.query);
    EXPECT_EQ(a.intent, c.intent) << c.query;
    EXPECT_EQ(a.preferredNodeKinds, c.kinds) << c.query;
    EXPECT_EQ(a.terms, c.terms) << c.query;
    EXPECT_FALSE(a.usedLLM);
  }
  // The comma and the space each end a field; the empty field between them is dropped, so just one
  // space joins the terms.
  EXPECT_EQ(RuleQueryAnalysis("A, B").rewrittenQuery, "a b");
}

// Covers fences with and without a label, surrounding prose, nested braces, and text with no
// usable pair of brackets, which comes back trimmed.
TEST(ExtractJSON, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"Sure:\n```\n[1]\n```\nbye", "[1]"},
      {"Here it is: {\"a\":{\"b\":2}} hope it helps", "{\"a\":{\"b\":2}}"},
      {"list [1,2] then", "[1,2]"},
      {"plain words", "plain words"},
      {"open { only", "open { only"},
      {"} before {", "} before {"},
      {"```json\n{\"a\":1}", "{\"a\":1}"},  // no closing fence: the braces decide
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExtractJSON(in), want) << in;
}

// Case and outer spaces are forgiven, but the name must match in full, so the plural "figures" is
// refused.
TEST(ParseNodeKind, Cases) {
  EXPECT_EQ(ParseNodeKind(" Results "), "results");
  EXPECT_EQ(ParseNodeKind("equation"), "equation");
  EXPECT_EQ(ParseNodeKind("figures"), std::nullopt);
  EXPECT_EQ(ParseNodeKind("document"), std::nullopt);
}

// The first three cases are readable replies and the last three are not. The latter expect the
// rule analysis with usedLLM set and the trimmed reply as the reason.
TEST(AnalyzeQuery, ModelRepliesReplaceTheRuleAnalysis) {
  struct Case {
    std::string name, reply;
    QueryAnalysis want;
  };
  const std::string q = "soil carbon methods";
  // Replies that lack terms or a rewritten query are expected to show these rule values, while the
  // kinds expected there are only those the reply names.
  const QueryAnalysis rule = RuleQueryAnalysis(q);
  QueryAnalysis rule_used = rule;
  rule_used.usedLLM = true;
  const auto with_reason = [&](std::string r) {
    QueryAnalysis a = rule_used;
    a.reason = std::move(r);
    return a;
  };
  const std::vector<Case> cases = {
      {"fenced json",
       "```json\n{\"intent\":\"method\",\"rewrittenQuery\":\"soil carbon\",\"terms\":[\" soil \",\"soil\",\"\"],"
       "\"preferredNodeKinds\":[\"Results\",\"figures\",\"methods\"],\"reason\":\" r \"}\n```",
       {q, "soil carbon", "method", {"soil"}, {"results", "methods"}, "r", true}},
      {"prose around json", "Sure! {\"intent\":\"result\"} Done.",
       {q, rule.rewrittenQuery, "result", rule.terms, {}, "", true}},
      {"kinds only, intent defaults", "{\"preferredNodeKinds\":[\"table\"]}",
       {q, rule.rewrittenQuery, "general", rule.terms, {"table"}, "", true}},
      {"plain words", "  I cannot help  ", with_reason("I cannot help")},
      {"only a reason", "{\"reason\":\"none\"}", with_reason("{\"reason\":\"none\"}")},
      {"wrong field type", "{\"intent\":3}", with_reason("{\"intent\":3}")},
  };
  for (const auto& c : cases) {
    ScriptedClient client(LLMResponse{.text = c.reply});
    // The added outer spaces check that the query is trimmed before it is analyzed and stored.
    const QueryOutcome out = AnalyzeQuery(Context::Background(), "  " + q + " ", &client, Enabled());
    EXPECT_FALSE(out.error) << c.name;
    EXPECT_EQ(out.analysis, c.want) << c.name;
  }
}

TEST(AnalyzeQuery, RequestAndFallbacks) {
  ScriptedClient client(LLMResponse{.text = "{}"});
  LLMOptions o = Enabled();
  // Both zeros must reach the client as the defaults, 0.1 and 900, which shows that options are
  // normalized before the request is built.
  o.temperature = 0;
  o.maxTokens = 0;
  o.model = "m1";
  (void)AnalyzeQuery(Context::Background(), "say \"hi\"\nnow", &client, o);
  ASSERT_EQ(client.requests.size(), 1u);
  // This refers into the client's vector, so it must not be used after the next call, which may
  // move the elements.
  const LLMRequest& req = client.requests[0];
  EXPECT_EQ(req.temperature, 0.1);
  EXPECT_EQ(req.maxTokens, 900);
  EXPECT_EQ(req.model, "m1");
  EXPECT_EQ(req.metadata.at("task"), "query_analysis");
  // The inner quotes and the line break must arrive escaped, so the query cannot spill over its
  // line.
  EXPECT_TRUE(req.prompt.ends_with("\n\nQuery: \"say \\\"hi\\\"\\nnow\"")) << req.prompt;
  EXPECT_TRUE(req.prompt.starts_with("Analyze this retrieval query for a tree-structured literature RAG engine.\n"));
  EXPECT_TRUE(req.systemPrompt.starts_with("You are a precise document-structure assistant"));
  o.temperature = -0.5;
  (void)AnalyzeQuery(Context::Background(), "x", &client, o);
  // Only an exact zero is replaced; a negative temperature is sent on.
  EXPECT_EQ(client.requests.back().temperature, -0.5);

  // Blank query, switched off, or no client: the rule analysis without a call.
  (void)AnalyzeQuery(Context::Background(), "  ", &client, Enabled());
  (void)AnalyzeQuery(Context::Background(), "x", &client, DefaultLLMOptions());
  // The count is still 2, from the two enabled calls above, so neither of the last two reached the
  // client.
  EXPECT_EQ(client.requests.size(), 2u);
  EXPECT_EQ(AnalyzeQuery(Context::Background(), "x", nullptr, Enabled()).analysis, RuleQueryAnalysis("x"));

  // A failed call gives the rule analysis and the error.
  ScriptedClient failing(std::unexpected(Error("model down")));
  const QueryOutcome out = AnalyzeQuery(Context::Background(), "results", &failing, Enabled());
  // Stops the test here if there is no error, since the next line reads through the optional.
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "model down");
  // Equality covers usedLLM too, so this also checks that a failed call leaves it false.
  EXPECT_EQ(out.analysis, RuleQueryAnalysis("results"));
}

}  // namespace
}  // namespace kelvanto::treeindex
