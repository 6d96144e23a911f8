#pragma once
// A started application whose model is the loopback OpenAI-compatible server, with one bot
// and one chat session: the common ground of the tests that run streamed turns end to end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/chat_turn_test_util.h"
#include "chatturn/test_event_recorder.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app::testing {

class StreamedAppTest : public ::testing::Test {
 protected:
  ~StreamedAppTest() override {
    if (started_ && !shut_) app_.OnShutdown();
    log::Reset();
  }

  // Points the configuration at the fake server (or writes `config`), starts the application
  // and makes the bot "Helper" with one session. Called from the test's constructor.
  void StartWithBotAndSession(const std::string& config = "") {
    WriteText(ConfigFile(), config.empty() ? FakeServerConfig(server_, "sk-test") : config);
    app_.RegisterBindings(b_);
    app_.Events().Attach(events_);
    app_.OnStartup(shell_);
    started_ = true;
    bot_ = Call("CreateBot", base::Json::array({base::Json{{"name", "Helper"}}}))["id"];
    session_ = Call("CreateChatSession", base::Json::array({base::Json{{"bot_id", bot_}}}))["id"];
  }
  // Shuts the application down inside the test; the destructor then leaves it alone.
  void Shutdown() {
    shut_ = true;
    app_.OnShutdown();
  }

  base::Json Call(std::string_view method, base::Json args) {
    auto r = b_.Call(method, args);
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : base::Json();
  }

  kelvanto::testing::TempHome home_;
  kelvanto::testing::StderrCapture err_;
  kelvanto::testing::FakeOpenAIServer server_{"sk-test"};
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  FakeShell shell_;
  App app_{kAppName, kAppVersion, InstantHooks(creds_)};
  rpc::Bindings b_;
  std::shared_ptr<chatturn::testing::EventRecorder> events_ = std::make_shared<chatturn::testing::EventRecorder>();
  std::string bot_, session_;

 private:
  bool started_ = false;
  bool shut_ = false;
};

}  // namespace kelvanto::app::testing
