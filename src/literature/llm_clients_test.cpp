// The library's endpoint model client against loopback OpenAI-compatible servers: its log
// records and stream counters, the prompt kept to debug level, and the shared call lock
// (Markdown calls one at a time, translation beside them, a cancelled wait).
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "literature/llm_clients.h"
#include "models/openai.h"
#include "tests/support/fake_openai_server.h"

namespace kelvanto::literature {
namespace {

using base::Json;
using kelvanto::testing::FakeHttpServer;
using kelvanto::testing::FakeOpenAIServer;
using kelvanto::testing::OpenAIReply;
using kelvanto::testing::RecordedRequest;
using kelvanto::testing::ResponseWriter;

// Runs the clients over real loopback HTTP and judges them by two witnesses: the log records a
// memory sink collects and the request counts a server keeps. The fixture installs a fresh sink
// for each test, so records never carry over. The lock tests order their threads by waiting for a
// record or for a request in flight, not by sleeping. They use a server that withholds its
// replies, so a call stays open until the test releases it, and the futures are read after that
// release.
class MemorySink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    // Wakes WaitFor, since records arrive from the threads that run the calls.
    cv_.notify_all();
    return Ok();
  }
  // Returns copies in the order written, so index 0 is the earliest match. A record without a
  // message field compares as an empty one.
  std::vector<Json> Records(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& l : lines_) {
      Json j = Json::parse(l);
      if (j.value("message", "") == msg) out.push_back(j);
    }
    return out;
  }
  // The raw lines, so a search for a secret covers every field and not only the ones a test knows
  // by name.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  // Waits until `n` records with the message were written.
  void WaitFor(std::string_view msg, size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked before the first sleep, so records already written count. There is
    // no timeout: a record that never comes hangs the test.
    cv_.wait(lock, [&] {
      size_t c = 0;
      for (const auto& l : lines_) c += Json::parse(l).value("message", "") == msg;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class LLMClientLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Reset();
    log::Install(sink_);
    log::SetMinLevel(log::Level::kInfo);
  }
  void TearDown() override { log::Reset(); }
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(LLMClientLogTest, StreamedCallCountsChunksAndLogsFirstAndEveryFifty) {
  FakeOpenAIServer server("sk-md");
  OpenAIReply reply;
  // Both pieces are 2 bytes, but "ab" is 2 runes and "é" is 1, so a counter that mixes up bytes
  // and runes shows. In total: 240 bytes, 180 runes.
  for (int i = 0; i < 120; ++i) reply.Content(i % 2 ? "é" : "ab");
  // The reasoning text must stay out of the counters: the totals below are still 120 chunks and
  // 180 runes.
  reply.Reasoning("思考").Usage(10, 120);
  server.Enqueue(reply);
  auto provider = models::NewOpenAIProvider("sk-md", server.BaseURL(), "md-model");
  // The padded base URL must be logged trimmed, as the baseURL check below expects.
  EndpointLLMClient client(provider, {.baseURL = " " + server.BaseURL() + " ", .model = " md-model ",
                                      .stream = true, .name = "OpenAICompatibleStream"});
  auto out = client.Generate(Context::Background(),
                             {.prompt = "secret paper text", .temperature = 0.2, .maxTokens = 100,
                              .metadata = {{"stage", "markdown"}, {"file", "a.pdf"}, {"taskID", "t1"}}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(server.Problems(), std::vector<std::string>{});

  auto first = sink_->Records("literature llm stream first chunk");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["chunkBytes"], 2);
  EXPECT_EQ(first[0]["chunkRunes"], 2);
  EXPECT_EQ(first[0]["adapter"], "OpenAICompatibleStream");
  EXPECT_EQ(first[0]["baseURL"], server.BaseURL());
  EXPECT_EQ(first[0]["stage"], "markdown");
  auto progress = sink_->Records("literature llm stream progress");
  // 120 chunks pass the marks 50 and 100; the last 20 are reported by the done record alone.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["chunks"], 50);
  // Chunks 0 to 49 hold 25 of each piece: 25 * 2 + 25 * 2 = 100 bytes, but 50 + 25 = 75 runes.
  EXPECT_EQ(progress[0]["streamBytes"], 25 * 2 + 25 * 2);
  EXPECT_EQ(progress[0]["streamRunes"], 25 * 2 + 25);
  EXPECT_EQ(progress[1]["chunks"], 100);
  auto done = sink_->Records("literature llm call done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["streamChunks"], 120);
  EXPECT_EQ(done[0]["streamRunes"], 60 * 2 + 60);
  // Equals streamRunes, so the answer is the content pieces joined, with nothing of the reasoning
  // added.
  EXPECT_EQ(done[0]["outputRunes"], 180);
  EXPECT_EQ(done[0]["stream"], true);
  EXPECT_EQ(sink_->Records("literature llm call start").size(), 1u);
  // No lock: no queue records.
  EXPECT_TRUE(sink_->Records("literature llm call queued").empty());

  // At info level neither the prompt nor the key reaches any record.
  const std::string all = sink_->All();
  EXPECT_EQ(all.find("secret paper text"), std::string::npos);
  EXPECT_EQ(all.find("sk-md"), std::string::npos);
  EXPECT_TRUE(sink_->Records("literature llm prompt payload").empty());
}

TEST_F(LLMClientLogTest, PromptPayloadOnlyAtDebugAndNeverTheKey) {
  FakeOpenAIServer server("sk-qa");
  server.Enqueue(OpenAIReply().Content("  <dsml>x</dsml> answer "));
  // Overrides the info level from SetUp; the payload record exists only at debug, and even there
  // the key must not appear.
  log::SetMinLevel(log::Level::kDebug);
  EndpointLLMClient client(models::NewOpenAIProvider("sk-qa", server.BaseURL(), "qa"),
                           {.baseURL = server.BaseURL(), .model = "qa", .name = ""});
  auto out = client.Generate(Context::Background(), {.systemPrompt = "sys", .prompt = "the whole paper"});
  ASSERT_TRUE(out) << out.error().text();
  auto payload = sink_->Records("literature llm prompt payload");
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload[0]["level"], "debug");
  EXPECT_EQ(payload[0]["prompt"], "the whole paper");
  EXPECT_EQ(payload[0]["metadata"], "{}");
  EXPECT_EQ(payload[0]["adapter"], "OpenAIProvider");
  EXPECT_EQ(sink_->All().find("sk-qa"), std::string::npos);
  // The keys are given with stage first and come out with file first, which shows the sorting.
  EXPECT_EQ(literatureLLMMetadataJSON({{"stage", "s"}, {"file", "f"}}), R"({"file":"f","stage":"s"})");
}

TEST_F(LLMClientLogTest, ProviderErrorIsReturnedUnchangedWithCounters) {
  FakeOpenAIServer server("sk-x");
  server.Enqueue(OpenAIReply::ErrorObject(400, "bad model"));
  EndpointLLMClient client(models::NewOpenAIProvider("sk-x", server.BaseURL(), "m"), {.stream = true});
  auto out = client.Generate(Context::Background(), {.prompt = "p"});
  ASSERT_FALSE(out);
  auto failed = sink_->Records("literature llm call failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "warn");
  // The request is refused before any content, yet the failure record still carries the stream
  // counters, at zero.
  EXPECT_EQ(failed[0]["streamChunks"], 0);
  EXPECT_EQ(failed[0]["error"], out.error().text());

  // A null provider has to give an error result, not a crash.
  EndpointLLMClient empty(nullptr, {});
  auto none = empty.Generate(Context::Background(), {.prompt = "p"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "treeindex llm provider is not ready");
  // The null callback becomes an empty std::function. Calling one throws, so Generate has to test
  // it first and return the error.
  ModelManagerLLMClient no_models(nullptr, nullptr);
  EXPECT_EQ(no_models.Generate(Context::Background(), {}).error().text(), "model manager is not ready");
}

// A chat-completions server that holds every reply until released and records how many
// requests were in flight at once.
class HeldServer {
 public:
  HeldServer()
      : http_([this](const RecordedRequest&, ResponseWriter& w) {
          {
            // Held only for this inner block, and given up while waiting, so a second request can
            // enter and be counted while the first is held.
            std::unique_lock lock(mu_);
            ++inFlight_;
            ++received_;
            maxInFlight_ = std::max(maxInFlight_, inFlight_);
            cv_.notify_all();
            // released_ is never set back, so requests arriving after Release pass straight
            // through. The second of two locked calls depends on this.
            cv_.wait(lock, [&] { return released_; });
            // Counted out before the reply is sent: a call that starts only once this reply has
            // arrived can't be taken for an overlap.
            --inFlight_;
          }
          const std::string body =
              R"({"id":"c","object":"chat.completion","model":"m","choices":[{"index":0,"message":)"
              R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
          w.Respond(200, body, {{"Content-Type", "application/json"}});
        }) {}
  ~HeldServer() {
    // Comes before Stop so that no handler is still waiting on cv_ when the server shuts down,
    // even if a test left early.
    Release();
    http_.Stop();
  }
  std::string BaseURL() const { return http_.BaseURL() + "/v1"; }
  // Returns once at least n requests are being held; like WaitFor, it has no timeout.
  void WaitInFlight(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inFlight_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int MaxInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  int Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0, maxInFlight_ = 0, received_ = 0;
  bool released_ = false;
  // Declared last, so the mutex and counters its handler uses are built before it and destroyed
  // after it.
  FakeHttpServer http_;
};

// Streaming stays off, since the held server answers with one plain JSON body. A null lock gives a
// client that never queues.
std::shared_ptr<EndpointLLMClient> Client(const HeldServer& s, std::shared_ptr<LLMCallLock> lock, const char* name) {
  return std::make_shared<EndpointLLMClient>(models::NewOpenAIProvider("k", s.BaseURL(), "m"),
                                             EndpointLLMClient::Options{.baseURL = s.BaseURL(), .model = "m",
                                                                        .name = name, .lock = std::move(lock)});
}

TEST_F(LLMClientLogTest, TranslationRunsBesideAHeldMarkdownCall) {
  HeldServer server;
  auto lock = std::make_shared<LLMCallLock>();
  auto markdown = Client(server, lock, "OpenAICompatibleStream");
  auto translation = Client(server, nullptr, "LiteratureTranslationOpenAIStream");
  auto md = std::async(std::launch::async, [&] { return markdown->Generate(Context::Background(), {.prompt = "a"}); });
  // Makes sure the Markdown call has the lock and is at the server before the translation starts.
  server.WaitInFlight(1);
  auto tr =
      std::async(std::launch::async, [&] { return translation->Generate(Context::Background(), {.prompt = "b"}); });
  // Both requests reach the server while the Markdown call holds the lock.
  server.WaitInFlight(2);
  // Must come before the futures are read, as neither call can finish while its reply is held.
  server.Release();
  EXPECT_TRUE(md.get());
  EXPECT_TRUE(tr.get());
  EXPECT_EQ(server.MaxInFlight(), 2);
}

TEST_F(LLMClientLogTest, TwoLockedCallsNeverOverlap) {
  HeldServer server;
  auto lock = std::make_shared<LLMCallLock>();
  auto markdown = Client(server, lock, "OpenAICompatibleStream");
  auto query = Client(server, lock, "OpenAICompatible");
  auto first = std::async(std::launch::async, [&] { return markdown->Generate(Context::Background(), {.prompt = "a"}); });
  server.WaitInFlight(1);
  auto second = std::async(std::launch::async, [&] { return query->Generate(Context::Background(), {.prompt = "b"}); });
  // The first call logs a queued record too, although the lock was free, so the second record
  // means the other call has come to the lock.
  sink_->WaitFor("literature llm call queued", 2);
  // The first reply is still held, so the queued call can't have sent its request yet.
  EXPECT_EQ(server.Received(), 1);
  server.Release();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(server.Received(), 2);
  EXPECT_EQ(server.MaxInFlight(), 1);
  auto acquired = sink_->Records("literature llm call lock acquired");
  ASSERT_EQ(acquired.size(), 2u);
  EXPECT_TRUE(acquired[1].contains("queueWait"));
}

TEST_F(LLMClientLogTest, CancelledContextEndsTheWaitForTheLock) {
  HeldServer server;
  auto lock = std::make_shared<LLMCallLock>();
  auto holder = Client(server, lock, "OpenAICompatibleStream");
  auto waiter = Client(server, lock, "OpenAICompatible");
  auto held = std::async(std::launch::async, [&] { return holder->Generate(Context::Background(), {.prompt = "a"}); });
  server.WaitInFlight(1);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return waiter->Generate(c, {.prompt = "b"}); });
  // Cancels only after the second call has queued, while the first still holds the lock.
  sink_->WaitFor("literature llm call queued", 2);
  cancel();
  // Returns before the server is released, so it is the cancellation that ended the wait and not a
  // freed lock.
  auto out = waiting.get();
  ASSERT_FALSE(out);
  EXPECT_TRUE(is(out.error(), ErrorKind::kCanceled)) << out.error().text();
  server.Release();
  EXPECT_TRUE(held.get());
  // The cancelled call gave up before sending anything.
  EXPECT_EQ(server.Received(), 1);
  // The lock is free again for the next caller.
  ASSERT_TRUE(lock->Acquire(Context::Background()));
  lock->Release();
}

}  // namespace
}  // namespace kelvanto::literature
