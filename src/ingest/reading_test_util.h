#pragma once
// A library on a fresh database whose translation and Markdown clients talk to the loopback
// OpenAI-compatible fake, and a recorder of the translation events it emits.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "ingest/translation_tasks.h"
#include "literature/llm_clients.h"
#include "literature/service.h"
#include "models/openai.h"
#include "tests/support/fake_openai_server.h"
#include "tests/support/temp_home.h"

namespace kelvanto::ingest::testing {

class EventLog {
 public:
  void Add(const base::Json& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<base::Json> Of(const std::string& task_id) const {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& e : events_) {
      if (e.value("taskId", "") == task_id) out.push_back(e);
    }
    return out;
  }
  // The task's "completed" or "failed" event, once it came.
  base::Json WaitEnd(const std::string& task_id) {
    std::unique_lock lock(mu_);
    base::Json end;
    cv_.wait(lock, [&] {
      for (const auto& e : events_) {
        const std::string s = e.value("status", "");
        if (e.value("taskId", "") == task_id && (s == "completed" || s == "failed")) {
          end = e;
          return true;
        }
      }
      return false;
    });
    return end;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> events_;
};

// The text after `label` in the request's user message.
inline std::string PromptTail(const nlohmann::ordered_json& body, const std::string& label) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") != "user") continue;
    const std::string content = m.value("content", "");
    const size_t at = content.find(label);
    if (at != std::string::npos) return content.substr(at + label.size());
  }
  return {};
}

inline std::string UserPrompt(const nlohmann::ordered_json& body) {
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user") return m.value("content", "");
  }
  return {};
}

class ReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lib = literature::Service::Open(home_.path() / "user" / "kelvanto.db", DocDir());
    ASSERT_TRUE(lib) << lib.error().text();
    lib_ = *lib;
    lib_->SetTranslationNotifier([this](const base::Json& e) { events_.Add(e); });
    // Every translation answers "ZH(<source>)" unless a test says otherwise.
    server_.SetResponder([this](const nlohmann::ordered_json& body) { return Answer(body); });
  }
  void TearDown() override {
    // Requests a cancelled task left behind may still arrive: from here on they no longer
    // reach this fixture, which is about to go.
    server_.SetResponder({});
    server_.Release();
  }

  virtual kelvanto::testing::OpenAIReply Answer(const nlohmann::ordered_json& body) {
    std::string src = PromptTail(body, "Markdown segment:\n");
    if (src.empty()) src = PromptTail(body, "Source block:\n");
    const std::string prompt = UserPrompt(body);
    std::lock_guard lock(failMu_);
    for (const std::string& f : failing_) {
      if (prompt.find(f) != std::string::npos) {
        return kelvanto::testing::OpenAIReply::ErrorObject(400, "refused " + f);
      }
    }
    return kelvanto::testing::OpenAIReply().Content("ZH(" + src + ")").Usage(10, 5);
  }

  std::shared_ptr<literature::EndpointLLMClient> Client(const std::string& name,
                                                        std::shared_ptr<literature::LLMCallLock> lock = nullptr) {
    return std::make_shared<literature::EndpointLLMClient>(
        models::NewOpenAIProvider("sk-test", server_.BaseURL(), "tm"),
        literature::EndpointLLMClient::Options{
            .baseURL = server_.BaseURL(), .model = "tm", .stream = true, .name = name, .lock = std::move(lock)});
  }
  void ConfigureTranslation(int concurrency = 3) {
    lib_->SetTranslationLLMClient(Client("LiteratureTranslationOpenAIStream"),
                                  {.Model = "tm", .MaxConcurrency = concurrency});
  }
  literature::Paper Put(literature::PaperInput in) {
    auto p = lib_->UpsertPaper(ctx_, std::move(in));
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : literature::Paper{};
  }
  base::Json StoredMetadata(const std::string& id) {
    auto p = lib_->GetPaper(ctx_, id);
    EXPECT_TRUE(p && *p);
    return p && *p ? base::Json((**p).Metadata) : base::Json();
  }
  // Requests whose prompt holds the fragment are answered with a 400.
  void Fail(std::string fragment) {
    std::lock_guard lock(failMu_);
    failing_.insert(std::move(fragment));
  }
  std::filesystem::path DocDir() const { return home_.path() / "user" / "doc"; }

  kelvanto::testing::TempDir home_;
  kelvanto::testing::FakeOpenAIServer server_{"sk-test"};
  std::shared_ptr<literature::Service> lib_;
  EventLog events_;
  std::mutex failMu_;
  std::set<std::string> failing_;
  Context ctx_ = Context::Background();
  // Last: cancelled and waited for before the library and the server go.
  TranslationTasks tasks_{std::chrono::seconds(60)};
};

}  // namespace kelvanto::ingest::testing
