#include "config/literature.h"

#include <gtest/gtest.h>

namespace kelvanto::config {
namespace {

TEST(NormalizeLiteratureConfigTest, EmptyRecordYieldsDefaultsWithoutModelSummaries) {
  LiteratureConfig want = DefaultLiteratureConfig();
  // No key is built in, so the tree-index model summaries cannot run.
  want.treeIndex.enableLLM = false;
  EXPECT_EQ(NormalizeLiteratureConfig(LiteratureConfig{}), want);
  EXPECT_EQ(NormalizeLiteratureConfig(DefaultLiteratureConfig()), want);
}

TEST(NormalizeLiteratureConfigTest, Vector) {
  LiteratureConfig in;
  in.vector = {.enabled = false, .dbPath = " /data/v.db ", .collection = "mine", .dimension = 768,
               .metric = "dot", .useHNSW = false, .useQuantization = false,
               .embeddingBaseUrl = " https://e.test/v1 ", .embeddingApiKey = " k ",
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
  untouched.vector.collection = " ";
  EXPECT_TRUE(NormalizeLiteratureConfig(untouched).vector.enabled);
  untouched.vector.dimension = 768;
  EXPECT_FALSE(NormalizeLiteratureConfig(untouched).vector.enabled);
}

TEST(NormalizeLiteratureConfigTest, TreeIndex) {
  LiteratureConfig in;
  in.treeIndex.maxNodes = 50;
  in.treeIndex.rootTitle = "Mine";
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

  in.treeIndex.disabled = true;
  t = NormalizeLiteratureConfig(in).treeIndex;
  EXPECT_TRUE(t.disabled);
  EXPECT_FALSE(t.enableLLM);
}

TEST(NormalizeLiteratureConfigTest, PipelineAndTranslation) {
  LiteratureConfig in;
  in.pipeline.ocrTimeoutSec = 30;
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
  for (const auto& c : {Case{0, 10}, Case{-3, 10}, Case{4, 4}, Case{10, 10}, Case{25, 10}}) {
    LiteratureConfig t;
    t.translation.maxConcurrency = c.in;
    EXPECT_EQ(NormalizeLiteratureConfig(t).translation.maxConcurrency, c.want) << c.in;
  }
  LiteratureConfig t;
  t.translation.apiKey = " k ";
  t.translation.protocol = "\t";
  auto tr = NormalizeLiteratureConfig(t).translation;
  EXPECT_EQ(tr.apiKey, " k ");
  EXPECT_EQ(tr.protocol, "openai");
  EXPECT_EQ(tr.model, "qwen2.5-7b-instruct");
}

TEST(NormalizeLiteratureConfigTest, DoesNotChangeItsArgument) {
  LiteratureConfig in;
  in.treeIndex.maxNodes = 50;
  const LiteratureConfig copy = in;
  (void)NormalizeLiteratureConfig(in);
  EXPECT_EQ(in, copy);
}

TEST(BuiltinChannelPluginsTest, OrderFieldsAndIndependence) {
  auto plugins = BuiltinChannelPlugins();
  std::vector<std::string> names;
  for (const auto& p : plugins) {
    names.push_back(p.name);
    EXPECT_FALSE(p.installed);
    EXPECT_FALSE(p.enabled);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dingtalk", "wecom", "feishu", "telegram", "discord"}));
  ASSERT_EQ(plugins[1].fields.size(), 5u);
  EXPECT_EQ(plugins[1].fields[4].key, "ENCODING_AES_KEY");
  EXPECT_TRUE(plugins[1].fields[4].secret);
  EXPECT_FALSE(plugins[1].fields[4].required);
  EXPECT_TRUE(plugins[3].command.empty());
  EXPECT_TRUE(plugins[3].args.empty());

  plugins[0].args.push_back("--changed");
  plugins[0].fields.clear();
  plugins.pop_back();
  auto again = BuiltinChannelPlugins();
  ASSERT_EQ(again.size(), 5u);
  EXPECT_EQ(again[0].args, (std::vector<std::string>{"-y", "@dingtalk-real-ai/dingtalk-connector"}));
  EXPECT_EQ(again[0].fields.size(), 2u);
}

}  // namespace
}  // namespace kelvanto::config
