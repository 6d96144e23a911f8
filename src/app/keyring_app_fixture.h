#pragma once
// The fixture of the integration tests whose App keeps its secrets in the session's real
// keyring (run through scripts/with-keyring.sh): the skip when no Secret Service answers,
// the App started and stopped as the program does it, and its bound methods.
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "app/keyring_test_backend.h"
#include "chatturn/test_event_recorder.h"
#include "rpc/bindings.h"

namespace kelvanto::app::testing {

// The credential-store accounts of the literature section's five keys.
inline constexpr std::initializer_list<const char*> kLiteratureKeyAccounts = {
    "literature/embeddingApiKey", "literature/llmApiKey", "literature/ocrToken", "literature/markdownApiKey",
    "literature/translation/apiKey"};

class KeyringAppTest : public ::testing::Test {
 protected:
  // `keyring_prefix` keeps this test program's secrets apart from other programs' in the keyring.
  explicit KeyringAppTest(std::string_view keyring_prefix)
      : keyring_(std::make_shared<KeyringBackend>(keyring_prefix)) {}

  // Skips the test when no Secret Service answers, or fails it under KV_REQUIRE_KEYRING=1.
  // A derived SetUp calls it first and returns when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    if (keyring_->Available()) return;
    const char* required = std::getenv("KV_REQUIRE_KEYRING");
    if (required && std::string(required) == "1") FAIL() << "Secret Service required but unavailable";
    GTEST_SKIP() << "no Secret Service reachable (run through scripts/with-keyring.sh)";
  }

  // Starts the App over the keyring with `hooks` (their credentials and single-instance guard
  // are set here), its bindings registered and its events recorded.
  void StartApp(AppHooks hooks) {
    hooks.credentials = keyring_;
    hooks.instance_guard = false;
    app_ = std::make_unique<App>(kAppName, kAppVersion, std::move(hooks));
    bindings_ = std::make_unique<rpc::Bindings>();
    app_->RegisterBindings(*bindings_);
    app_->Events().Attach(events_);
    app_->OnStartup(shell_);
  }
  // Shuts the App down and waits for its background work; nothing when it is not running.
  void StopApp() {
    if (!app_) return;
    app_->OnShutdown();
    app_->UserSession().WaitBackground();
    app_.reset();
    bindings_.reset();
  }
  Result<Json> Call(std::string_view method, Json args) { return bindings_->Call(method, std::move(args)); }
  // Removes what the App stored under these accounts of the program's keyring service.
  void DeleteSecrets(std::initializer_list<const char*> accounts) {
    for (const char* a : accounts) (void)keyring_->Delete("kelvanto", a);
  }

  std::shared_ptr<KeyringBackend> keyring_;
  FakeShell shell_;
  std::shared_ptr<kelvanto::chatturn::testing::EventRecorder> events_ =
      std::make_shared<kelvanto::chatturn::testing::EventRecorder>();
  std::unique_ptr<App> app_;
  std::unique_ptr<rpc::Bindings> bindings_;
};

}  // namespace kelvanto::app::testing
