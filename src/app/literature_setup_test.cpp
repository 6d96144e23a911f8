// The library's model slots as the settings choose them, and the settings methods' answers
// without a credential store.
#include <gtest/gtest.h>

#include "app/literature_service.h"
#include "base/json.h"
#include "base/log.h"
#include "config/file.h"
#include "config/paths.h"
#include "tests/support/temp_home.h"

namespace kelvanto::app {
namespace {

using base::Json;

// Checks which client lands in each model slot of the library for given settings, and what the
// settings methods answer with no credential store. Build runs a real LiteratureService over one
// section and returns its library, Complete supplies a section with all its keys, and Label names
// the client found in a slot. WarningSink collects log messages during a test, so that an empty
// slot can be matched with its warning. The service is kept in the fixture, and each Build
// replaces the one before.
class WarningSink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Keeps the message alone, without the other fields of the line. A line that has none adds an
    // empty string.
    messages.push_back(Json::parse(line).value("message", ""));
    return Ok();
  }
  // Looks for the whole message, so part of one does not match.
  bool Has(std::string_view msg) {
    std::lock_guard lock(mu_);
    return std::find(messages.begin(), messages.end(), msg) != messages.end();
  }
  std::mutex mu_;
  std::vector<std::string> messages;
};

// Only the five secrets are added. Addresses and models come from the defaults, so all three
// endpoint clients can be built and a test breaks one by changing a single field.
config::LiteratureConfig Complete() {
  config::LiteratureConfig c = config::DefaultLiteratureConfig();
  c.vector.embeddingApiKey = "ek";
  c.treeIndex.llmApiKey = "lk";
  c.pipeline.ocrToken = "ot";
  c.pipeline.markdownApiKey = "mk";
  c.translation.apiKey = "tk";
  return c;
}

std::string Label(const std::shared_ptr<treeindex::LLMClient>& c) {
  if (!c) return "none";
  // The three endpoint slots hold the same class, so the name given by wireLibrary is what tells
  // them apart.
  if (auto e = std::dynamic_pointer_cast<literature::EndpointLLMClient>(c)) return e->options().name;
  if (std::dynamic_pointer_cast<literature::ModelManagerLLMClient>(c)) return "ModelManager";
  return "other";
}

class LiteratureSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the logger first, so that this sink does not join one installed earlier.
    log::Reset();
    log::Install(sink_);
    // Setup comes before the user id is read, since the temporary home starts without a
    // configuration.
    auto path = config::EnsureSetup();
    ASSERT_TRUE(path) << path.error().text();
    // A failed lookup becomes an empty id, which the next line turns into a test failure.
    user_ = config::DefaultUserUUID().value_or("");
    ASSERT_FALSE(user_.empty());
  }
  void TearDown() override { log::Reset(); }

  // A library set up over this section; `with_models` gives the application a model manager.
  std::shared_ptr<literature::Service> Build(const config::LiteratureConfig& section, bool with_models) {
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->literature = section;
    LiteratureDeps deps;
    deps.config = [cfg] { return std::shared_ptr<const config::Config>(cfg); };
    // The manager has no providers behind it. wireLibrary only asks whether one exists, so that is
    // enough to fill the slot.
    models::ModelManagerPtr manager = with_models ? models::NewModelManager("p/m", {}) : nullptr;
    // The function is set in both cases and returns null without models, which tests the manager
    // itself and not just a missing function.
    deps.models = [manager] { return manager; };
    service_ = std::make_unique<LiteratureService>(std::move(deps));
    service_->InitLiteratureService(user_);
    return service_->Library();
  }

  kelvanto::testing::TempHome home_;
  std::shared_ptr<WarningSink> sink_ = std::make_shared<WarningSink>();
  std::string user_;
  // Declared last and so destroyed first, while the temporary home and the sink still exist.
  std::unique_ptr<LiteratureService> service_;
};

TEST_F(LiteratureSetupTest, SlotsFollowTheSettings) {
  struct Case {
    const char* name;
    std::function<void(config::LiteratureConfig&)> change;
    bool with_models;
    std::string query, markdown, translation;
  };
  // Each change starts from a complete section, so a differing label comes from that one field. A
  // markdownApiKey of " ", for example, empties the Markdown slot while the query and translation
  // slots keep their names.
  const Case cases[] = {
      {"complete", [](auto&) {}, true, "OpenAICompatible", "OpenAICompatibleStream",
       "LiteratureTranslationOpenAIStream"},
      {"tree index disabled: the model manager answers", [](auto& c) { c.treeIndex.disabled = true; }, true,
       "ModelManager", "OpenAICompatibleStream", "LiteratureTranslationOpenAIStream"},
      {"no tree-index key and no model manager (start-up)", [](auto& c) { c.treeIndex.llmApiKey = ""; }, false,
       "none", "OpenAICompatibleStream", "LiteratureTranslationOpenAIStream"},
      {"two of three Markdown settings", [](auto& c) { c.pipeline.markdownApiKey = " "; }, true, "OpenAICompatible",
       "none", "LiteratureTranslationOpenAIStream"},
      {"protocol in capitals counts", [](auto& c) { c.translation.protocol = " OpenAI "; }, true, "OpenAICompatible",
       "OpenAICompatibleStream", "LiteratureTranslationOpenAIStream"},
      {"another protocol", [](auto& c) { c.translation.protocol = "anthropic"; }, true, "OpenAICompatible",
       "OpenAICompatibleStream", "none"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::LiteratureConfig section = Complete();
    tc.change(section);
    auto lib = Build(section, tc.with_models);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(Label(lib->LLMClient()), tc.query);
    EXPECT_EQ(Label(lib->MarkdownLLMClient()), tc.markdown);
    EXPECT_EQ(Label(lib->TranslationLLMClient()), tc.translation);
    // Compares both ways: the warning must be there when the slot is empty and absent when it is
    // filled.
    EXPECT_EQ(sink_->Has("literature markdown llm is not configured; OCR markdown will use fallback"),
              tc.markdown == "none");
    EXPECT_EQ(sink_->Has("literature translation llm is not configured"), tc.translation == "none");
    // Emptied between cases, or Has would still find a warning logged by the case before.
    sink_->messages.clear();
  }
}

TEST_F(LiteratureSetupTest, OptionsComeFromTheNormalisedSection) {
  config::LiteratureConfig section = Complete();
  // Zero does not reach the translator as a limit: the library ends up with 10.
  section.translation.maxConcurrency = 0;
  section.treeIndex.maxNodes = 99;  // fixed: normalisation puts 12 back
  // The 5 seconds are not kept either, and the pipeline gets 600.
  section.pipeline.ocrTimeoutSec = 5;
  auto lib = Build(section, false);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->TranslationSettings().MaxConcurrency, 10);
  EXPECT_EQ(lib->TranslationSettings().Model, "qwen2.5-7b-instruct");
  auto qa = lib->QueryAnalysisOptions();
  EXPECT_TRUE(qa.enabled);
  EXPECT_EQ(qa.model, "deepseek-v4-flash");
  EXPECT_EQ(qa.maxNodes, 12);
  auto pipe = lib->PipelineSettings();
  EXPECT_EQ(pipe.OCRTimeout, std::chrono::seconds(600));
  EXPECT_EQ(pipe.OCRToken, "ot");
  EXPECT_EQ(pipe.MarkdownAPIKey, "mk");
  EXPECT_EQ(lib->TasksPath(), config::LiteratureTasksPath(user_));
  // The cast gives null for another kind of client, so each one is asserted before its options are
  // read.
  auto md = std::dynamic_pointer_cast<literature::EndpointLLMClient>(lib->MarkdownLLMClient());
  ASSERT_NE(md, nullptr);
  EXPECT_TRUE(md->options().stream);
  EXPECT_NE(md->options().lock, nullptr);
  auto tr = std::dynamic_pointer_cast<literature::EndpointLLMClient>(lib->TranslationLLMClient());
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->options().lock, nullptr) << "translation takes no lock";
  auto q = std::dynamic_pointer_cast<literature::EndpointLLMClient>(lib->LLMClient());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->options().lock, md->options().lock) << "query analysis and Markdown share one lock";
  EXPECT_FALSE(q->options().stream);

  section.treeIndex.disabled = true;
  // No model manager is given, so only the switches are checked here. Query analysis was enabled
  // above with the same section, so the disabled flag alone turns it off.
  lib = Build(section, false);
  EXPECT_FALSE(lib->TreeIndexEnabled());
  EXPECT_FALSE(lib->QueryAnalysisOptions().enabled);
}

TEST_F(LiteratureSetupTest, WithoutASignInTheCloudAnswersNotLoggedIn) {
  auto lib = Build(Complete(), false);
  ASSERT_NE(lib, nullptr);
  // The paper is stored first, so that sharing gets as far as the cloud client and fails there,
  // not on an unknown id.
  ASSERT_TRUE(service_->UpsertLiteraturePaper({.ID = "p1", .Title = "T", .ContentText = "x"}));
  auto shared = service_->ShareLiteratureToOnline(Context::Background(), "p1");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text(), "not logged in");
  // A blank id is refused with its own text, so this error comes before the cloud client's "not
  // logged in".
  auto down = service_->DownloadLiteratureFromOnline(Context::Background(), "  ");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "remote id is required");

  // With no library at all, both methods report that before anything about signing in.
  LiteratureService none;
  EXPECT_EQ(none.ShareLiteratureToOnline(Context::Background(), "p1").error().text(), literature::kNotReady);
  EXPECT_EQ(none.DownloadLiteratureFromOnline(Context::Background(), "r").error().text(), literature::kNotReady);
}

TEST_F(LiteratureSetupTest, GetFillsTheVectorFileAndBlanksKeys) {
  // Called for the service it leaves in the fixture. The section holds real values such as "ek"
  // and "lk", so blank answers below prove that they were cleared.
  Build(Complete(), false);
  auto got = service_->GetLiteratureIndexSettings();
  ASSERT_TRUE(got) << got.error().text();
  // The path is worked out from the user id.
  EXPECT_EQ(got->vector.dbPath, config::LiteratureVectorDBPath(user_).string());
  EXPECT_EQ(got->vector.embeddingApiKey, "");
  EXPECT_EQ(got->treeIndex.llmApiKey, "");
  EXPECT_EQ(got->translation.apiKey, "");
  EXPECT_EQ(got->vector.collection, "literature_chunks");
}

}  // namespace
}  // namespace kelvanto::app
