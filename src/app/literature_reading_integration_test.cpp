// The reading aids of the application over real loopback model servers, with keys in a real
// gnome-keyring (run through scripts/with-keyring.sh): the five bound methods, the
// "literature:translation" events, and shutdown during a translation whose replies are held.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app.h"
#include "app/keyring_app_fixture.h"
#include "config/literature.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// Returns what follows the first occurrence of the label in the first user message that contains
// it: for the label "Source block:\n" and a message ending in "Source block:\nHello" the result is
// "Hello". An empty result means that no user message carries the label, or that nothing follows
// it.
std::string Tail(const nlohmann::ordered_json& body, const std::string& label) {
  for (const auto& m : body["messages"]) {
    const std::string c = m.value("content", "");
    if (m.value("role", "") == "user" && c.find(label) != std::string::npos) return c.substr(c.find(label) + label.size());
  }
  return {};
}

// Runs the application against two separate model servers: the translation settings point to tr_
// and the Markdown settings to md_, so the server that receives a request shows which section of
// the settings the call used.
class LiteratureReadingAppTest : public KeyringAppTest {
 protected:
  LiteratureReadingAppTest() : KeyringAppTest("kv-read-test-") {}
  void SetUp() override {
    KeyringAppTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before the application is started.
    if (IsSkipped() || HasFatalFailure()) return;
    // Paper segments and single blocks arrive under different labels, so the second is tried when
    // the first gives nothing. Wrapping the source, "One." to "ZH(One.)", lets a test see that
    // each piece got its own translation and not another's.
    tr_.SetResponder([](const nlohmann::ordered_json& body) {
      std::string src = Tail(body, "Markdown segment:\n");
      if (src.empty()) src = Tail(body, "Source block:\n");
      return OpenAIReply().Content("ZH(" + src + ")").Usage(3, 2);
    });
    StartApp(InstantHooks(nullptr));
    config::LiteratureConfig c = config::DefaultLiteratureConfig();
    c.vector.embeddingApiKey = "ek";
    c.treeIndex.llmApiKey = "lk";
    c.pipeline.ocrToken = "ot";
    c.pipeline.markdownApiKey = "mk";
    c.pipeline.markdownBaseUrl = md_.BaseURL();
    c.pipeline.markdownModel = "md-model";
    c.translation.apiKey = "tk";
    c.translation.baseUrl = tr_.BaseURL();
    c.translation.model = "tr-model";
    // Two at once lets both segments of the test paper be in flight together. The shutdown test
    // waits for exactly that; with 1, the second request would wait behind a held reply.
    c.translation.maxConcurrency = 2;
    // Saving goes through the bound method, so the keys take the same way into the keyring as
    // those typed by a user, and the library is rebuilt with these settings before the paper is
    // added.
    auto saved = Call("SaveLiteratureIndexSettings", Json::array({Json(c)}));
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(Call("UpsertLiteraturePaper", Json::array({Json{{"id", "p1"},
                                                                {"title", "Reading"},
                                                                {"contentMarkdown", "One.\n\nTwo."}}})));
  }
  void TearDown() override {
    // Held replies are let go before the application stops, so a test that failed while holding
    // them does not leave requests waiting during the shutdown.
    tr_.Release();
    Shutdown();
    // The keyring is a real one and outlasts the test, so its entries have to be removed
    // explicitly.
    DeleteSecrets(kLiteratureKeyAccounts);
    log::Reset();
  }
  void Shutdown() { StopApp(); }
  // The task's events, once its "completed" or "failed" one came.
  std::vector<Json> TaskEvents(const std::string& task) {
    std::vector<Json> out;
    // The count n covers the events of every task, not just this one. After an earlier task left
    // four events, the waits for 1 to 4 return at once and the fifth waits for something new. A
    // wait that gives up records a failure and returns what has been gathered so far.
    for (size_t n = 1;; ++n) {
      if (!events_->WaitFor("literature:translation", n)) {
        ADD_FAILURE() << "no end event for " << task;
        return out;
      }
      // Each round reads the whole record again, so keeping the previous round's matches would
      // list them twice.
      out.clear();
      for (const Json& e : events_->Of("literature:translation")) {
        if (e.value("taskId", "") == task) out.push_back(e);
      }
      if (!out.empty() && (out.back()["status"] == "completed" || out.back()["status"] == "failed")) return out;
    }
  }

  TempHome home_;
  StderrCapture err_;
  FakeOpenAIServer tr_{"tk"};
  FakeOpenAIServer md_{"mk"};
};

TEST_F(LiteratureReadingAppTest, TheFiveMethodsAndTheirEvents) {
  auto started = Call("TranslateLiteraturePaper", Json::array({"p1"}));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ((*started)["status"], "running");
  auto evs = TaskEvents((*started)["taskId"]);
  // One "running", one "completed" and two between them, matching the two paragraphs of the paper,
  // which are translated as separate segments.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs.front()["status"], "running");
  EXPECT_EQ(evs.back()["status"], "completed");
  // The segments are joined in the order of the paper, each under its numbered marker, although
  // their two requests may be answered in either order.
  EXPECT_EQ(evs.back()["markdown"], "<!-- lit-trans-chunk:0000 -->\nZH(One.)\n\n<!-- lit-trans-chunk:0001 -->\nZH(Two.)");

  auto cached = Call("TranslateLiteraturePaper", Json::array({"p1"}));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)["status"], "cached");
  EXPECT_EQ((*cached)["cached"], true);
  // A stored translation exists by now, so "running" instead of "cached" proves that the forced
  // method passes it over.
  auto again = Call("RetranslateLiteraturePaper", Json::array({"p1"}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "running");
  EXPECT_EQ(TaskEvents((*again)["taskId"]).back()["status"], "completed");

  // The page's force flag never decides: the methods set it.
  const Json request = {{"paperId", "p1"}, {"blocks", Json::array({Json{{"id", "b1"}, {"text", "Hello"}}})}, {"force", true}};
  auto blocks = Call("TranslateLiteratureBlocks", Json::array({request}));
  ASSERT_TRUE(blocks) << blocks.error().text();
  ASSERT_EQ((*blocks)["status"], "running");
  auto block_events = TaskEvents((*blocks)["taskId"]);
  // Index 1 is the event after the opening one; with a single block in the request it already
  // carries that block's translation.
  EXPECT_EQ(block_events[1]["status"], "block_completed");
  EXPECT_EQ(block_events[1]["translation"], "ZH(Hello)");
  auto served = Call("TranslateLiteratureBlocks", Json::array({request}));
  ASSERT_TRUE(served);
  EXPECT_EQ((*served)["status"], "cached");
  EXPECT_EQ((*served)["items"][0]["translation"], "ZH(Hello)");
  // The flag is the reverse of what each method does: the plain method was sent true and answered
  // from the cache, and this one is sent false and must still start a task.
  Json unforced = request;
  unforced["force"] = false;
  auto forced = Call("RetranslateLiteratureBlocks", Json::array({unforced}));
  ASSERT_TRUE(forced);
  EXPECT_EQ((*forced)["status"], "running");
  EXPECT_EQ(TaskEvents((*forced)["taskId"]).back()["status"], "completed");

  // The reply is queued on the Markdown server, since a draft uses that section's model and not
  // the translation model. Finding the draft's model in the first recorded body also shows which
  // settings the request was built from.
  md_.Enqueue(OpenAIReply().Content("A **draft**.").Usage(5, 5));
  auto draft = Call("GenerateLiteratureNoteDraft", Json::array({Json{{"paperId", "p1"}, {"note", "summary"}}}));
  ASSERT_TRUE(draft) << draft.error().text();
  EXPECT_EQ((*draft)["text"], "A **draft**.");
  EXPECT_EQ((*draft)["model"], "md-model");
  EXPECT_EQ(md_.ChatBodies().at(0)["model"], "md-model");
}

TEST_F(LiteratureReadingAppTest, ShutdownEndsAHeldTranslationWithItsFailedEvent) {
  // Replies must be held before the task starts, or it could complete before the shutdown and end
  // with the wrong event.
  tr_.Hold();
  auto started = Call("RetranslateLiteraturePaper", Json::array({"p1"}));
  ASSERT_TRUE(started) << started.error().text();
  // Waiting for both requests makes sure the shutdown meets a task that is really in the middle of
  // its model calls.
  tr_.WaitInFlight(2);
  Shutdown();
  std::vector<Json> evs;
  // The record is read directly because the application has stopped: the task's last event must
  // already be there, with no further waiting.
  for (const Json& e : events_->Of("literature:translation")) {
    if (e["taskId"] == (*started)["taskId"]) evs.push_back(e);
  }
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back()["status"], "failed") << evs.back().dump();
}

}  // namespace
}  // namespace kelvanto::app
