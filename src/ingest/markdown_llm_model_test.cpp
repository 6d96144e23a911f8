// The three-call Markdown reconstruction against the loopback OpenAI-compatible fake, with
// replies scripted per stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "ingest/markdown_llm.h"
#include "ingest/reading_test_util.h"

namespace kelvanto::ingest {
namespace {

using base::Json;
using kelvanto::testing::OpenAIReply;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the Markdown loop end to end against a scripted chat server, checking the text it returns
// and the requests and log records it leaves behind. A test may first replace one stage's reply,
// then runs the loop; the fixture receives each request body, tells the stage from the prompt's
// wording and returns the reply stored for it. Log lines are collected in memory and read back as
// JSON. Replies have to be scripted before the run, and requests and records read after it.
class MemorySink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return Ok();
  }
  // Returns parsed copies, so the lock is free again before a caller filters them. The mutex is
  // not recursive: Messages and First come through here and must not hold it themselves.
  std::vector<Json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : lines_) out.push_back(Json::parse(l));
    return out;
  }
  std::vector<std::string> Messages(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const Json& r : Records()) {
      const std::string m = r.value("message", "");
      if (m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  // Compares the whole message where Messages compares a prefix, so asking for "… llm call" does
  // not return the "… llm call done" record. A default Json when nothing matches.
  Json First(std::string_view msg) const {
    for (const Json& r : Records()) {
      if (r.value("message", "") == msg) return r;
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The values index replies_, so their order has to follow its four entries.
enum Stage { kMetadata, kFull, kRepair, kOther };

// The metadata and full-document prompts open with the base instruction, so their phrases are
// searched for anywhere; the repair prompt has no base and is known by its start. Rewording one of
// these phrases in a prompt builder turns its request into kOther, which is answered with an
// error.
Stage StageOf(const nlohmann::ordered_json& body) {
  const std::string p = testing::UserPrompt(body);
  if (p.find("First agent-loop step") != std::string::npos) return kMetadata;
  if (p.find("We are reconstructing one complete academic paper") != std::string::npos) return kFull;
  if (p.starts_with("Review and repair")) return kRepair;
  return kOther;
}

class MarkdownLoopTest : public testing::ReadingTest {
 protected:
  void SetUp() override {
    ReadingTest::SetUp();
    log::Reset();
    log::Install(sink_);
    log::SetMinLevel(log::Level::kInfo);
  }
  void TearDown() override {
    // The logger outlives the fixture, so it is reset here to keep this test's sink out of the
    // next one.
    log::Reset();
    ReadingTest::TearDown();
  }
  OpenAIReply Answer(const nlohmann::ordered_json& body) override {
    std::lock_guard lock(mu_);
    return replies_[StageOf(body)];
  }
  void Script(Stage s, OpenAIReply r) {
    std::lock_guard lock(mu_);
    replies_[s] = std::move(r);
  }
  Result<std::string> Run(std::string_view ocr, std::string model = "m") {
    // Only the model name is set; every other pipeline option keeps its default.
    MarkdownModelLoop loop =
        markdownModelLoop(Client("OpenAICompatibleStream"), {.MarkdownModel = std::move(model)});
    return loop(ctx_, ocr, {.ID = "task-1", .FileName = "paper.pdf"});
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::mutex mu_;
  // One reply per Stage, in enum order. The repair reply is wrapped in a tilde fence, so an
  // unscripted run also exercises the fence removal.
  OpenAIReply replies_[4] = {
      OpenAIReply().Content("---\ntitle: \"Model Title\"\ndoi: \"10.2000/model\"\n---"),
      OpenAIReply().Content("# Model Title\n\nFull body."),
      OpenAIReply().Content("~~~markdown\n# Model Title\n\nRepaired body.\n~~~"),
      OpenAIReply::ErrorObject(400, "unexpected request"),
  };
  const std::string ocr_ = "Model Title\n\nSome OCR body text about tests.";
};

TEST_F(MarkdownLoopTest, MakesTheThreeCallsInOrder) {
  auto md = Run(ocr_);
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_THAT(*md, HasSubstr("Repaired body."));
  EXPECT_THAT(*md, Not(HasSubstr("~~~")));
  const auto bodies = server_.ChatBodies();
  // Fatal on a mismatch, because the checks below index all three bodies.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(StageOf(bodies[0]), kMetadata);
  EXPECT_EQ(StageOf(bodies[1]), kFull);
  EXPECT_EQ(StageOf(bodies[2]), kRepair);
  for (const auto& b : bodies) {
    EXPECT_EQ(b["model"], "m");
    EXPECT_EQ(b["temperature"], 0.1);
    EXPECT_EQ(b["messages"][0]["content"], kMarkdownSystemPrompt);
  }
  // The metadata call is held to 1200..3000 tokens; the others follow the budget.
  const int64_t meta_limit = bodies[0]["max_tokens"].get<int64_t>();
  EXPECT_GE(meta_limit, 1200);
  EXPECT_LE(meta_limit, 3000);
  const MarkdownModelProfile profile = markdownProfileForModel("m");
  // The expected budget is computed from the prompt actually sent, so it follows changes to the
  // prompt's length.
  EXPECT_EQ(bodies[1]["max_tokens"], markdownFullDocumentBudget(profile, testing::UserPrompt(bodies[1]), ocr_).maxTokens);
  EXPECT_THAT(testing::UserPrompt(bodies[0]), ::testing::StartsWith(std::string(builtinOCRMarkdownPrompt())));
  // The repair call works on the full document's cleaned output.
  EXPECT_THAT(testing::UserPrompt(bodies[2]), HasSubstr("Markdown document to repair:\n# Model Title\n\nFull body."));

  // The list is compared whole: a missing, extra or reordered message with this prefix fails the
  // test.
  EXPECT_EQ(sink_->Messages("literature markdown"),
            (std::vector<std::string>{"literature markdown agent loop start", "literature markdown metadata llm call",
                                      "literature markdown metadata llm call done",
                                      "literature markdown full document llm call",
                                      "literature markdown full document llm call done",
                                      "literature markdown repair llm call",
                                      "literature markdown repair llm call done"}));
  const Json full = sink_->First("literature markdown full document llm call");
  EXPECT_EQ(full.value("taskID", ""), "task-1");
  EXPECT_EQ(full.value("file", ""), "paper.pdf");
  for (const char* k : {"contextTokens", "estimatedInputTokens", "availableOutputTokens", "targetOutputTokens",
                        "maxTokens", "promptRunes", "profile"}) {
    EXPECT_TRUE(full.contains(k)) << k;
  }
}

// The scripted metadata reply carries 10.2000/model while the OCR text has another DOI in a page
// header; only the header's may reach the result.
TEST_F(MarkdownLoopTest, TheOCRHintDOIBeatsTheModels) {
  auto md = Run("[OCR-METADATA-ONLY page-header] Journal of Tests\n\n"
                "[OCR-METADATA-ONLY page-header] https://doi.org/10.1000/hint.1\n\n" + ocr_);
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_THAT(*md, HasSubstr("10.1000/hint.1"));
  EXPECT_THAT(*md, Not(HasSubstr("10.2000/model")));
  EXPECT_THAT(testing::UserPrompt(server_.ChatBodies().at(1)), HasSubstr("10.1000/hint.1"));
}

TEST_F(MarkdownLoopTest, AFailedRepairKeepsTheFullDocument) {
  // Blanks alone are trimmed to an empty string, which counts as a failed call.
  Script(kRepair, OpenAIReply().Content("  \n "));
  auto md = Run(ocr_);
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_THAT(*md, HasSubstr("Full body."));
  EXPECT_EQ(sink_->First("literature markdown repair llm call failed").value("error", ""),
            "markdown llm returned empty content");
}

TEST_F(MarkdownLoopTest, AFailedFullDocumentCallFailsTheLoop) {
  Script(kFull, OpenAIReply::ErrorObject(400, "full refused"));
  auto md = Run(ocr_);
  ASSERT_FALSE(md);
  EXPECT_THAT(md.error().text(), HasSubstr("full refused"));
  // Two requests, metadata and full document: after the refusal there is neither a second attempt
  // nor a repair.
  EXPECT_EQ(server_.ChatBodies().size(), 2u);
}

TEST_F(MarkdownLoopTest, AnEmptyMetadataReplyLeavesTheFullPromptWithoutMetadata) {
  // The reply is not empty as sent; it becomes empty once its two fence lines are removed, so this
  // takes the same error path as a blank reply.
  Script(kMetadata, OpenAIReply().Content("~~~\n~~~"));
  auto md = Run(ocr_);
  ASSERT_TRUE(md) << md.error().text();
  EXPECT_EQ(sink_->First("literature markdown metadata llm call failed").value("error", ""),
            "markdown llm returned empty content");
  EXPECT_THAT(testing::UserPrompt(server_.ChatBodies().at(1)), Not(HasSubstr("previous agent-loop step")));
}

TEST_F(MarkdownLoopTest, BlankOCRTextMakesNoCall) {
  auto md = Run(" \n\t ");
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().text(), "ocr result is empty");
  EXPECT_TRUE(server_.ChatBodies().empty());
  // Without a client the factory gives an empty loop, which tests as false.
  EXPECT_FALSE(markdownModelLoop(nullptr, {}));
}

}  // namespace
}  // namespace kelvanto::ingest
