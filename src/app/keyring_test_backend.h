#pragma once
// The credential store of the account and literature integration tests: the session's Secret
// Service under service names of this test process, so tests running in parallel in one
// keyring keep apart. KV_TEST_MEMORY_SECRETS=1 keeps secrets in memory instead: under the
// thread sanitizer, whose reports from inside libsecret's uninstrumented GLib threads would
// hide any of this code's own.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/credential_store.h"

namespace kelvanto::app::testing {

class KeyringBackend final : public platform::CredentialBackend {
 public:
  explicit KeyringBackend(std::string_view prefix) : prefix_(std::string(prefix) + std::to_string(::getpid()) + "-") {
    const char* memory = std::getenv("KV_TEST_MEMORY_SECRETS");
    if (memory && std::string(memory) == "1") {
      real_ = std::make_shared<platform::MemoryCredentialBackend>();
    } else {
      real_ = platform::NewSecretServiceBackend();
    }
  }
  Result<std::string> Get(std::string_view s, std::string_view a) override { return real_->Get(Name(s), a); }
  Status Set(std::string_view s, std::string_view a, std::string_view v) override { return real_->Set(Name(s), a, v); }
  Status Delete(std::string_view s, std::string_view a) override { return real_->Delete(Name(s), a); }
  // False when no Secret Service answers (the tests that need one skip).
  bool Available() {
    auto probe = real_->Get(Name("probe"), "probe");
    return probe || !is(probe.error(), ErrorKind::kUnavailable);
  }

 private:
  std::string Name(std::string_view s) const { return prefix_ + std::string(s); }
  std::shared_ptr<platform::CredentialBackend> real_;
  std::string prefix_;
};

}  // namespace kelvanto::app::testing
