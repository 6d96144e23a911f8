/*
 * Tests the repair, the validation and the built-in plug-in list of the literature settings. The
 * repair tests feed in deliberately odd records and compare the outcome with the defaults; the
 * validation tests begin with a passing record from Valid() and spoil one thing at a time to pin
 * down each message. One test chains the two steps, to show what repair can put right and what it
 * cannot. JSON conversion is not exercised here.
 */
#include "config/literature.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvanto::config {
namespace {

// An empty record and the defaults themselves must lead to the same result. The second check shows
// that the defaults do change when normalised: enableLLM starts true and becomes false because
// llmApiKey is blank.
TEST(NormalizeLiteratureConfigTest, EmptyRecordYieldsDefaultsWithoutModelSummaries) {
  LiteratureConfig want = DefaultLiteratureConfig();
  // No key is built in, so the tree-index model summaries cannot run.
  want.treeIndex.enableLLM = false;
  EXPECT_EQ(NormalizeLiteratureConfig(LiteratureConfig{}), want);
  EXPECT_EQ(NormalizeLiteratureConfig(DefaultLiteratureConfig()), want);
}

TEST(NormalizeLiteratureConfigTest, Vector) {
  LiteratureConfig in;
  // Sets both fixed and user-editable fields to values unlike the defaults, with spaces around
  // some, so that the checks below can tell reset, kept and trimmed apart.
  in.vector = {.enabled = false, .dbPath = " /data/v.db ", .collection = "mine", .dimension = 768,
               .metric = "dot", .useHNSW = false, .useQuantization = false,
               .embeddingBaseUrl = " https://e.test/v1 ", .embeddingApiKey = " k ", .embeddingApiKeyRef = "",
               .embeddingModel = "   "};
  auto v = NormalizeLiteratureConfig(in).vector;
  auto def = DefaultLiteratureConfig().vector;
  EXPECT_FALSE(v.enabled) << "a collection is set, so the switch counts";
  EXPECT_EQ(v.dbPath, " /data/v.db ");
  EXPECT_EQ(v.collection, def.collection);
  EXPECT_EQ(v.dimension, 1024);
  EXPECT_EQ(v.metric, "cosine");
  EXPECT_TRUE(v.useHNSW);
  EXPECT_TRUE(v.useQuantization);
  EXPECT_EQ(v.embeddingBaseUrl, " https://e.test/v1 ") << "kept untrimmed";
  EXPECT_EQ(v.embeddingApiKey, " k ");
  EXPECT_EQ(v.embeddingModel, def.embeddingModel) << "blank takes the default";

  LiteratureConfig untouched;
  untouched.vector.enabled = false;
  // A blank collection still counts as unset, so the false above is overridden. The dimension set
  // afterwards is enough by itself to make the record count as saved.
  untouched.vector.collection = " ";
  EXPECT_TRUE(NormalizeLiteratureConfig(untouched).vector.enabled);
  untouched.vector.dimension = 768;
  EXPECT_FALSE(NormalizeLiteratureConfig(untouched).vector.enabled);
}

TEST(NormalizeLiteratureConfigTest, TreeIndex) {
  LiteratureConfig in;
  in.treeIndex.maxNodes = 50;
  in.treeIndex.rootTitle = "Mine";
  // Deliberately the opposite of the expected result, to prove that the input flag is not
  // consulted: address and key are given and the blank model takes the default, so all three are
  // present.
  in.treeIndex.enableLLM = false;
  in.treeIndex.llmBaseUrl = "  https://llm.test/v1 ";
  in.treeIndex.llmApiKey = " key ";
  in.treeIndex.llmModel = " ";
  auto t = NormalizeLiteratureConfig(in).treeIndex;
  EXPECT_EQ(t.maxNodes, 12);
  EXPECT_EQ(t.rootTitle, "Document");
  EXPECT_EQ(t.llmBaseUrl, "https://llm.test/v1") << "trimmed here, unlike other sections";
  EXPECT_EQ(t.llmApiKey, "key");
  EXPECT_EQ(t.llmModel, "deepseek-v4-flash");
  EXPECT_TRUE(t.enableLLM) << "derived from the model settings, not taken from the input";

  // The same complete model settings as before, so only the disabled switch can account for
  // enableLLM turning false.
  in.treeIndex.disabled = true;
  t = NormalizeLiteratureConfig(in).treeIndex;
  EXPECT_TRUE(t.disabled);
  EXPECT_FALSE(t.enableLLM);
}

TEST(NormalizeLiteratureConfigTest, PipelineAndTranslation) {
  LiteratureConfig in;
  in.pipeline.ocrTimeoutSec = 30;
  // The default for ocrForce is false and markdownPrompt has no default text, so both of these
  // inputs must be dropped.
  in.pipeline.ocrForce = true;
  in.pipeline.markdownPrompt = "custom";
  in.pipeline.ocrToken = " t ";
  auto p = NormalizeLiteratureConfig(in).pipeline;
  auto def = DefaultLiteratureConfig().pipeline;
  EXPECT_EQ(p.ocrTimeoutSec, 600);
  EXPECT_FALSE(p.ocrForce);
  EXPECT_EQ(p.markdownPrompt, "");
  EXPECT_EQ(p.ocrToken, " t ");
  EXPECT_EQ(p.ocrUrl, def.ocrUrl);

  struct Case {
    int64_t in, want;
  };
  // Covers zero, a negative number, a value inside the range, the limit itself and one above it.
  for (const auto& c : {Case{0, 10}, Case{-3, 10}, Case{4, 4}, Case{10, 10}, Case{25, 10}}) {
    LiteratureConfig t;
    t.translation.maxConcurrency = c.in;
    EXPECT_EQ(NormalizeLiteratureConfig(t).translation.maxConcurrency, c.want) << c.in;
  }
  LiteratureConfig t;
  t.translation.apiKey = " k ";
  // A lone tab is blank but not empty, which checks that the fallback tests for white space and
  // not just for length.
  t.translation.protocol = "\t";
  auto tr = NormalizeLiteratureConfig(t).translation;
  EXPECT_EQ(tr.apiKey, " k ");
  EXPECT_EQ(tr.protocol, "openai");
  EXPECT_EQ(tr.model, "qwen2.5-7b-instruct");
}

TEST(NormalizeLiteratureConfigTest, DoesNotChangeItsArgument) {
  LiteratureConfig in;
  in.treeIndex.maxNodes = 50;
  // Taken before the call, so the comparison would reveal any write to the input.
  const LiteratureConfig copy = in;
  (void)NormalizeLiteratureConfig(in);
  EXPECT_EQ(in, copy);
}

// A section that passes: the defaults with every key given.
LiteratureConfig Valid() {
  // The tree-index key is needed because the defaults already set an address and a model, and two
  // of three is refused. The embedding key is not required; it is filled so that the keyless test
  // below has something to clear.
  LiteratureConfig c = DefaultLiteratureConfig();
  c.vector.embeddingApiKey = "ek";
  c.treeIndex.llmApiKey = "lk";
  c.pipeline.ocrToken = "ot";
  c.pipeline.markdownApiKey = "mk";
  c.translation.apiKey = "tk";
  return c;
}

TEST(ValidateLiteratureSettingsTest, RulesInOrderWithTheirMessages) {
  // Confirms the starting record passes; otherwise the failures below could come from something
  // other than the change under test.
  ASSERT_TRUE(validateLiteratureSettings(Valid()));
  struct Case {
    const char* want;
    std::function<void(LiteratureConfig&)> change;
  };
  // Listed in the order the rules run. The " Document" case fixes the exact comparison of the
  // title, and the case with disabled set shows that switching the tree index off does not excuse
  // an incomplete model setting.
  const Case cases[] = {
      {"vector store fixed settings are invalid", [](auto& c) { c.vector.collection = "other"; }},
      {"vector store fixed settings are invalid", [](auto& c) { c.vector.useQuantization = false; }},
      {"embedding base url is required", [](auto& c) { c.vector.embeddingBaseUrl = " "; }},
      {"embedding model is required", [](auto& c) { c.vector.embeddingModel = ""; }},
      {"treeindex fixed settings are invalid", [](auto& c) { c.treeIndex.rootTitle = " Document"; }},
      {"treeindex fixed settings are invalid", [](auto& c) { c.treeIndex.maxNodes = 13; }},
      {"treeindex llm url, api key, and model are all required", [](auto& c) { c.treeIndex.llmApiKey = ""; }},
      {"treeindex llm url, api key, and model are all required",
       [](auto& c) { c.treeIndex.disabled = true; c.treeIndex.llmModel = " "; }},
      {"ocr url is required", [](auto& c) { c.pipeline.ocrUrl = ""; }},
      {"ocr key is required", [](auto& c) { c.pipeline.ocrToken = ""; }},
      {"ocr and markdown fixed settings are invalid", [](auto& c) { c.pipeline.markdownPrompt = "x"; }},
      {"markdown llm url is required", [](auto& c) { c.pipeline.markdownBaseUrl = ""; }},
      {"markdown llm key is required", [](auto& c) { c.pipeline.markdownApiKey = ""; }},
      {"markdown llm model is required", [](auto& c) { c.pipeline.markdownModel = ""; }},
      {"translation llm url is required", [](auto& c) { c.translation.baseUrl = ""; }},
      {"translation llm key is required", [](auto& c) { c.translation.apiKey = ""; }},
      {"translation llm model is required", [](auto& c) { c.translation.model = ""; }},
      {"translation protocol must be openai", [](auto& c) { c.translation.protocol = "anthropic"; }},
      {"translation max concurrency must be 1-10", [](auto& c) { c.translation.maxConcurrency = 0; }},
      {"translation max concurrency must be 1-10", [](auto& c) { c.translation.maxConcurrency = 11; }},
      // The first failing rule wins.
      {"embedding base url is required", [](auto& c) { c.vector.embeddingBaseUrl = ""; c.pipeline.ocrUrl = ""; }},
  };
  for (const Case& tc : cases) {
    // A new record for each case keeps one change from carrying over into the next.
    LiteratureConfig c = Valid();
    tc.change(c);
    auto s = validateLiteratureSettings(c);
    // Has to stop the test on failure, because the next line reads the error, which exists only
    // when validation failed.
    ASSERT_FALSE(s) << tc.want;
    EXPECT_EQ(s.error().text(), tc.want);
  }
  // No embedding key passes, with vectors on or off: the library then works without vectors.
  for (bool enabled : {true, false}) {
    LiteratureConfig keyless = Valid();
    keyless.vector.enabled = enabled;
    keyless.vector.embeddingApiKey = "\t";
    EXPECT_TRUE(validateLiteratureSettings(keyless)) << enabled;
  }
  // All three tree-index model settings blank pass; a protocol in capitals passes.
  LiteratureConfig none = Valid();
  // Clearing all three brings the count to 0, which is accepted just as 3 is; clearing one alone
  // would be refused.
  none.treeIndex.llmBaseUrl = none.treeIndex.llmApiKey = none.treeIndex.llmModel = "";
  none.translation.protocol = " OpenAI ";
  EXPECT_TRUE(validateLiteratureSettings(none));
}

TEST(ValidateLiteratureSettingsTest, NormalisationBeforeValidationRepairsFixedValues) {
  LiteratureConfig c = Valid();
  // Unrepaired, this record would be refused at the first rule. All three values are ones the
  // normaliser replaces: two fixed settings and a count over the limit.
  c.vector.collection = "mine";
  c.vector.dimension = 768;
  c.translation.maxConcurrency = 25;
  LiteratureConfig n = NormalizeLiteratureConfig(c);
  ASSERT_TRUE(validateLiteratureSettings(n));
  EXPECT_EQ(n.vector.collection, "literature_chunks");
  EXPECT_EQ(n.vector.dimension, 1024);
  EXPECT_EQ(n.translation.maxConcurrency, 10);
  c.translation.maxConcurrency = 0;
  EXPECT_EQ(NormalizeLiteratureConfig(c).translation.maxConcurrency, 10);
  // A model address without a key: normalisation fills the model but no key.
  LiteratureConfig url_only = Valid();
  // With key and model cleared only the address is left. Normalising restores the model, making
  // two of three, so validation still refuses the record.
  url_only.treeIndex.llmApiKey = "";
  url_only.treeIndex.llmModel = "";
  EXPECT_EQ(validateLiteratureSettings(NormalizeLiteratureConfig(url_only)).error().text(),
            "treeindex llm url, api key, and model are all required");
  // References travel through normalisation.
  LiteratureConfig refs = Valid();
  // An arbitrary non-empty reference is enough, since the normaliser copies it without looking it
  // up.
  refs.translation.apiKeyRef = "literature/translation/apiKey";
  EXPECT_EQ(NormalizeLiteratureConfig(refs).translation.apiKeyRef, "literature/translation/apiKey");
}

// The later checks use positions, 1 for wecom and 3 for telegram, so the order is confirmed first.
TEST(BuiltinChannelPluginsTest, OrderFieldsAndIndependence) {
  auto plugins = BuiltinChannelPlugins();
  std::vector<std::string> names;
  for (const auto& p : plugins) {
    names.push_back(p.name);
    EXPECT_FALSE(p.installed);
    EXPECT_FALSE(p.enabled);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dingtalk", "wecom", "feishu", "telegram", "discord"}));
  // Asserted before indexing, as fields[4] would be out of bounds in a shorter list.
  ASSERT_EQ(plugins[1].fields.size(), 5u);
  EXPECT_EQ(plugins[1].fields[4].key, "ENCODING_AES_KEY");
  EXPECT_TRUE(plugins[1].fields[4].secret);
  EXPECT_FALSE(plugins[1].fields[4].required);
  EXPECT_TRUE(plugins[3].command.empty());
  EXPECT_TRUE(plugins[3].args.empty());

  // Alters the arguments, the fields and the length of the first list, so that the second call
  // would show any storage shared between the two.
  plugins[0].args.push_back("--changed");
  plugins[0].fields.clear();
  plugins.pop_back();
  auto again = BuiltinChannelPlugins();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0].args, (std::vector<std::string>{"-y", "@dingtalk-real-ai/dingtalk-connector"}));
  EXPECT_EQ(again[0].fields.size(), 3u);
}

}  // namespace
}  // namespace kelvanto::config
