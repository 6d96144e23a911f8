#pragma once
// Chat turns over a temporary home with a model back-end driven by the test: answers given
// in order, each streamed as the deltas it was scripted with, or held (after its deltas) until
// the call's context ends; the timers of every turn never fire, so coalescing only releases
// what an event or the turn's end flushes. Every event the page would see is recorded in
// order, the chat data's own events included.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/turn_test_util.h"
#include "chat/chat_test_fixture.h"
#include "chatturn/chat_turns.h"
#include "chatturn/test_event_recorder.h"
#include "models/manager.h"
#include "rpc/events.h"
#include "stream/scheduler.h"
#include "tools/artifact/output_dir_updater.h"
#include "tools/process/registry.h"
#include "tools/registry.h"

namespace kelvanto::chatturn::testing {

using base::Json;
namespace fs = std::filesystem;

// The model back-end of the tests, registered as "openai".
class TurnProvider : public models::Provider {
 public:
  // An answer streamed as these deltas.
  void Stream(std::vector<models::StreamDelta> deltas, models::Response response) {
    Push(Entry{std::move(deltas), std::move(response), false});
  }
  // A plain answer streamed in the given pieces.
  void Answer(std::vector<std::string> pieces, int64_t tokens = 12) {
    models::Response r;
    std::vector<models::StreamDelta> deltas;
    for (std::string& p : pieces) {
      r.Content += p;
      models::StreamDelta d;
      d.Content = std::move(p);
      deltas.push_back(std::move(d));
    }
    models::StreamDelta done;
    done.Done = true;
    deltas.push_back(done);
    r.InputTokens = tokens - 2;
    r.OutputTokens = 2;
    r.TokensUsed = tokens;
    Stream(std::move(deltas), std::move(r));
  }
  // An answer calling tools.
  void CallTools(std::vector<models::ToolCall> calls) {
    models::Response r;
    r.ToolCalls = calls;
    r.InputTokens = 10;
    r.OutputTokens = 2;
    r.TokensUsed = 12;
    models::StreamDelta started;
    started.ToolCallStarted = true;
    models::StreamDelta done;
    done.ToolCalls = std::move(calls);
    done.Done = true;
    Stream({started, done}, std::move(r));
  }
  void Fail(std::string text) { Push(Entry{{}, std::unexpected(Error(std::move(text), ErrorKind::kInvalid)), false}); }
  // These deltas, then the call fails with `text`: an answer cut off after part of it came.
  void Cut(std::vector<std::string> pieces, std::string text) {
    Push(Entry{ContentDeltas(std::move(pieces)), std::unexpected(Error(std::move(text), ErrorKind::kInvalid)), false});
  }
  // These deltas, then nothing until the call's context ends.
  void Hold(std::vector<std::string> pieces) {
    Push(Entry{ContentDeltas(std::move(pieces)), std::unexpected(Error("held")), true});
  }
  // Waits until n calls are holding at once (or have held, counting those that ended).
  bool WaitHolding(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return held_ >= n; });
  }
  std::vector<models::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Result<models::Response> Call(const Context& ctx, const models::Request& req) override {
    return CallStream(ctx, req, nullptr);
  }
  Result<models::Response> CallStream(const Context& ctx, const models::Request& req,
                                      const models::StreamCallback& on_delta) override {
    Entry e;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (script_.empty()) return std::unexpected(Error("test provider: no answer left", ErrorKind::kInvalid));
      e = std::move(script_.front());
      script_.pop_front();
    }
    if (on_delta) {
      for (const models::StreamDelta& d : e.deltas) on_delta(d);
    }
    if (!e.hold) return e.result;
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    cv_.notify_all();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, ctx.StopToken(), kHangGuard, [] { return false; });
    Status err = ctx.Err();
    return std::unexpected(err ? Error("test provider: held call was never cancelled") : err.error());
  }
  std::string Name() const override { return "openai"; }

 private:
  struct Entry {
    std::vector<models::StreamDelta> deltas;
    Result<models::Response> result = models::Response{};
    bool hold = false;
  };
  static std::vector<models::StreamDelta> ContentDeltas(std::vector<std::string> pieces) {
    std::vector<models::StreamDelta> deltas;
    for (std::string& p : pieces) {
      models::StreamDelta d;
      d.Content = std::move(p);
      deltas.push_back(std::move(d));
    }
    return deltas;
  }
  void Push(Entry e) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(e));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> script_;
  std::vector<models::Request> requests_;
  int held_ = 0;
};

class ChatTurnTest : public chat::testing::ChatTest {
 protected:
  ChatTurnTest() {
    chat::ChatDeps deps = Deps();
    deps.emit = [this](std::string_view event, const Json& payload) { recorder_.Emit(event, payload); };
    chat_ = std::make_unique<chat::Chat>(std::move(deps));
  }
  ~ChatTurnTest() override { turns_.reset(); }

  // Builds the agent over the test provider with these tools, and the turns over it.
  void Build(std::vector<std::shared_ptr<tools::Tool>> tools = {}) {
    auto registry = tools::NewRegistry();
    registry->RegisterAll(tools);
    agent::AgentConfig cfg;
    cfg.ID = "default";
    cfg.Model.Primary = "openai/gpt-a";
    cfg.Session = session_settings_;
    auto manager = models::NewModelManager("openai/gpt-a", {});
    manager->RegisterProviderAs("openai", provider_);
    manager->SetSleepForTesting([](const Context&, std::chrono::nanoseconds) -> Status { return Ok(); });
    agent_ = agent::New(std::move(cfg), registry, manager);
    ChatTurnsOptions options;
    options.clock = &clock_;
    // The contributors the application registers for the process and artifact tools.
    auto contributors = std::make_shared<tools::TurnContextContributors>();
    contributors->Register(tools::process::ProcessOwnerContributor());
    contributors->Register(tools::artifact::OutputDirUpdaterContributor(
        [this](const Context& ctx, const std::string& bot_id, const std::string& session_id, const std::string& dir,
               bool code_mode) -> Result<std::string> {
          return KV_TRY(chat_->outputs().UpdateSessionOutputState(ctx, bot_id, session_id, dir, code_mode)).outputPath;
        }));
    options.contributors = std::move(contributors);
    options.code_task = code_task_;
    options.make_timers = [this] {
      auto timers = std::make_unique<stream::ManualScheduler>();
      std::lock_guard lock(timersMu_);
      timers_.push_back(timers.get());
      return timers;
    };
    turns_ = std::make_unique<ChatTurns>(*chat_, recorder_, [this] { return agent_; }, options);
  }

  // Lets the flush timer of the n-th turn (from 0) fire. The turn must still be running.
  void FireTimers(size_t turn) {
    stream::ManualScheduler* timers = nullptr;
    {
      std::lock_guard lock(timersMu_);
      ASSERT_LT(turn, timers_.size());
      timers = timers_[turn];
    }
    timers->Advance(std::chrono::milliseconds(50));
  }

  fs::path SessionDir(const std::string& bot_id, const std::string& session_id) const {
    return chat::BotSessionDirForUser(user_, bot_id, session_id);
  }
  // The session's "session.json" as stored.
  chat::ChatSessionConfig SessionConfig(const std::string& bot_id, const std::string& session_id) const {
    auto text = base::ReadFile(SessionDir(bot_id, session_id) / chat::kSessionConfigFile);
    auto cfg = chat::DecodeSessionConfig(text.value_or(""));
    EXPECT_TRUE(cfg) << bot_id << "/" << session_id;
    return cfg.value_or(chat::ChatSessionConfig{});
  }
  Json ReadJson(const fs::path& p) const {
    auto j = base::ParseJson(chat::testing::ReadText(p));
    EXPECT_TRUE(j) << p;
    return j ? *j : Json();
  }

  EventRecorder recorder_;
  agent::SessionSettings session_settings_ = agent::DefaultSessionSettings();  // set before Build
  CodeTaskAttach code_task_;  // set before Build; empty: turns carry no code task
  std::shared_ptr<TurnProvider> provider_ = std::make_shared<TurnProvider>();
  std::shared_ptr<agent::Agent> agent_;
  std::unique_ptr<ChatTurns> turns_;
  std::mutex timersMu_;
  std::vector<stream::ManualScheduler*> timers_;  // of each turn, in start order; gone when it ends
};

}  // namespace kelvanto::chatturn::testing
