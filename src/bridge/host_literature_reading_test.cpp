// The library's reading aids through the real kelvanto-host: the settings point translation
// and Markdown at loopback model fakes, then the page's five methods answer and the
// "literature:translation" events arrive as frames.
#include <gtest/gtest.h>

#include "bridge/test_bridge_client.h"
#include "config/literature.h"
#include "config/paths.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::bridge {
namespace {

using base::Json;
using kelvanto::testing::BridgeClient;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::HostProcess;
using kelvanto::testing::OpenAIReply;

// Goes through the messages in order and returns what follows a label in the first user message
// that holds one, up to the end of its content: a content ending in "Markdown segment:\nOne."
// gives "One.". Without a label the result is empty, and the fake then answers "ZH()".
std::string SourceOf(const nlohmann::ordered_json& body) {
  for (const auto& m : body["messages"]) {
    const std::string c = m.value("content", "");
    for (const std::string label : {"Markdown segment:\n", "Source block:\n"}) {
      if (m.value("role", "") == "user" && c.find(label) != std::string::npos) return c.substr(c.find(label) + label.size());
    }
  }
  return {};
}

class HostReadingTest : public ::testing::Test {
 protected:
  HostReadingTest() {
    kelvanto::testing::SetUpHome();
    // The reply is worked out from the request alone, so the tests need not queue translations in
    // the order the host asks for them, and an expected text such as "ZH(One.)" names its own
    // source.
    tr_.SetResponder([](const nlohmann::ordered_json& body) {
      return OpenAIReply().Content("ZH(" + SourceOf(body) + ")").Usage(2, 2);
    });
  }
  // The answer of one call; event frames that arrive meanwhile are kept.
  Json Call(std::string_view method, Json args) { return client_.Result(method, args, &events_); }
  // The translation events of the task, read until its "completed" or "failed" one.
  std::vector<Json> TaskEvents(const std::string& task) {
    // Scans the kept frames from the start each time, because Call may already have stored this
    // task's events while it waited for an answer.
    auto collect = [&] {
      std::vector<Json> out;
      for (const Json& f : events_) {
        // The event name is tested first, so the payload is looked into only for translation
        // frames; the task id keeps out events of earlier tasks.
        if (f["event"] == "literature:translation" && f["payload"]["taskId"] == task) out.push_back(f["payload"]);
      }
      return out;
    };
    for (;;) {
      auto out = collect();
      // Checked before the next read: a task that has already ended must not wait for a frame that
      // may never come.
      if (!out.empty() && (out.back()["status"] == "completed" || out.back()["status"] == "failed")) return out;
      auto frame = client_.Read();
      if (!frame) {
        // Not an ASSERT, which cannot be used in a function that returns a value; the events so
        // far are returned.
        ADD_FAILURE() << "the connection ended before the task did";
        return out;
      }
      events_.push_back(*frame);
    }
  }

  kelvanto::testing::TempHome home_;
  // The strings given to the two fakes are the API keys the tests save for them.
  FakeOpenAIServer tr_{"tk-host"};
  FakeOpenAIServer md_{"mk-host"};
  BridgeClient client_;
  // Never cleared, so it holds the events of every task of the test.
  std::vector<Json> events_;
};

TEST_F(HostReadingTest, TranslationsAndNoteDraftsOverTheBridge) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  // 101 is the HTTP status of an accepted WebSocket upgrade.
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);

  config::LiteratureConfig c = config::DefaultLiteratureConfig();
  c.vector.embeddingApiKey = "ek";
  c.treeIndex.llmApiKey = "lk";
  c.pipeline.ocrToken = "ot";
  c.pipeline.markdownApiKey = "mk-host";
  c.pipeline.markdownBaseUrl = md_.BaseURL();
  c.pipeline.markdownModel = "md-model";
  c.translation.apiKey = "tk-host";
  c.translation.baseUrl = tr_.BaseURL();
  c.translation.model = "tr-model";
  Call("SaveLiteratureIndexSettings", Json::array({Json(c)}));
  Call("UpsertLiteraturePaper", Json::array({Json{{"id", "p1"}, {"title", "Bridge"}, {"contentMarkdown", "One.\n\nTwo."}}}));

  const Json started = Call("TranslateLiteraturePaper", Json::array({"p1"}));
  ASSERT_EQ(started["status"], "running") << started;
  auto evs = TaskEvents(started["taskId"]);
  // One "running", one event for each of the two paragraphs, and one "completed": 1 + 2 + 1.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0]["status"], "running");
  EXPECT_EQ(evs[1]["status"], "chunk_completed");
  EXPECT_EQ(evs[3]["status"], "completed");
  EXPECT_EQ(evs[3]["markdown"], "<!-- lit-trans-chunk:0000 -->\nZH(One.)\n\n<!-- lit-trans-chunk:0001 -->\nZH(Two.)");
  EXPECT_EQ(Call("TranslateLiteraturePaper", Json::array({"p1"}))["status"], "cached");
  // Needs a task id of its own: with the first one, TaskEvents would find the old "completed" and
  // return at once.
  const Json again = Call("RetranslateLiteraturePaper", Json::array({"p1"}));
  EXPECT_EQ(TaskEvents(again["taskId"]).back()["status"], "completed");

  const Json request = {{"paperId", "p1"}, {"blocks", Json::array({Json{{"id", "h"}, {"kind", "h2"}, {"text", "Title"}}})}};
  const Json blocks = Call("TranslateLiteratureBlocks", Json::array({request}));
  // Waits for the end of the task, so that the same request below can be answered from the stored
  // translation.
  auto block_events = TaskEvents(blocks["taskId"]);
  EXPECT_EQ(block_events[1]["status"], "block_completed");
  EXPECT_EQ(block_events[1]["blockId"], "h");
  EXPECT_EQ(Call("TranslateLiteratureBlocks", Json::array({request}))["items"][0]["translation"], "ZH(Title)");
  const Json forced = Call("RetranslateLiteratureBlocks", Json::array({request}));
  EXPECT_EQ(TaskEvents(forced["taskId"]).back()["status"], "completed");

  // Queued before the call, since the draft comes back in the call's own answer.
  md_.Enqueue(OpenAIReply().Content("Note **draft**."));
  const Json draft = Call("GenerateLiteratureNoteDraft", Json::array({Json{{"paperId", "p1"}, {"selectedText", "One."}}}));
  EXPECT_EQ(draft["text"], "Note **draft**.");
  // The two repeated calls answered from the cache add no request, and the draft went to the other
  // fake.
  EXPECT_EQ(tr_.ChatBodies().size(), 6u);  // two chunks twice, one block twice
}

// The Markdown model set through the whole configuration (the settings screen's save, or a
// reload) serves note drafts at once, as one saved through the library's own method does.
TEST_F(HostReadingTest, ModelSavedWithTheConfigurationServesDraftsWithoutARestart) {
  HostProcess host;
  ASSERT_TRUE(host.ok()) << host.line();
  ASSERT_EQ(client_.Connect(host.port(), host.Bridge(), std::nullopt), 101);
  Call("UpsertLiteraturePaper", Json::array({Json{{"id", "p1"}, {"title", "Bridge"}, {"contentMarkdown", "One."}}}));
  const Json ask = Json::array({Json{{"paperId", "p1"}, {"selectedText", "One."}}});
  // Shows that no model is set at first, so the later success can only come from the save. Ask
  // gives the whole reply, with its error.
  EXPECT_EQ(client_.Ask("GenerateLiteratureNoteDraft", ask)["error"], "literature markdown llm is not configured");

  const Json pipeline = {{"markdownBaseUrl", md_.BaseURL()}, {"markdownApiKey", "mk-host"}, {"markdownModel", "md-model"}};
  Call("SaveConfig", Json::array({Json{{"literature", Json{{"pipeline", pipeline}}}}}));
  md_.Enqueue(OpenAIReply().Content("Drafted."));
  const Json draft = client_.Ask("GenerateLiteratureNoteDraft", ask);
  ASSERT_FALSE(draft.contains("error")) << draft;
  EXPECT_EQ(draft["result"]["text"], "Drafted.") << draft;
  // One request in all: the refused ask above never reached the model.
  ASSERT_EQ(md_.ChatBodies().size(), 1u);
  EXPECT_EQ(md_.ChatBodies()[0]["model"], "md-model");

  // A save that leaves the library's settings alone keeps the library (and its paper).
  Call("SaveConfig", Json::array({Json{{"tools", Json{{"securityLevel", "strict"}}}}}));
  EXPECT_EQ(Call("GetLiteraturePaper", Json::array({"p1"}))["id"], "p1");
}

}  // namespace
}  // namespace kelvanto::bridge
