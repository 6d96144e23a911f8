#pragma once
// The operating system's credential store: one secret per (service, account).
// On Linux it is the Secret Service (gnome-keyring, KeePassXC, ...) reached through libsecret.
// Each secret is one item in the default collection with the string attributes "service" and
// "account" and the label "service:account"; the value is stored as text/plain bytes.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelvanto::platform {

// The largest value the store accepts, in bytes (the limit of a generic credential's blob).
inline constexpr size_t kMaxCredentialSize = 2560;

// The text of the not-found error; its kind is ErrorKind::kSecretNotFound.
inline constexpr std::string_view kCredentialNotFoundText = "secret not found in keyring";

// kTooLarge "data passed to Set was too big" when the value is over kMaxCredentialSize.
Status CheckCredentialSize(std::string_view value);

// "service:account", the label (target name) of a stored secret.
std::string CredentialTarget(std::string_view service, std::string_view account);

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // The stored value, byte for byte; kSecretNotFound when there is none.
  virtual Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the secret; values over kMaxCredentialSize are refused (kTooLarge).
  virtual Status Set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Removes the secret; kSecretNotFound when there was none.
  virtual Status Delete(std::string_view service, std::string_view account) = 0;
};

struct SecretServiceOptions {
  // Every call is cancelled after this long: with a locked keyring the service waits for an
  // unlock prompt that may never be answered (or never be shown, without a display).
  std::chrono::milliseconds timeout{5000};
};

// A backend speaking to the Secret Service on the session bus (rejoined when
// DBUS_SESSION_BUS_ADDRESS changes). When no bus or no service answers, or nothing answers
// within the timeout, operations fail with kUnavailable "secret service unavailable: ...".
// Safe to call from any thread; calls of all backends of the process are serialised.
std::shared_ptr<CredentialBackend> NewSecretServiceBackend(SecretServiceOptions options = {});

// The process-wide Secret Service backend, made on first use.
std::shared_ptr<CredentialBackend> SystemCredentialBackend();

// A backend that keeps secrets in memory, for tests of the code above the store.
class MemoryCredentialBackend final : public CredentialBackend {
 public:
  Result<std::string> Get(std::string_view service, std::string_view account) override;
  Status Set(std::string_view service, std::string_view account, std::string_view value) override;
  Status Delete(std::string_view service, std::string_view account) override;

  // Every following operation fails with this error until called with nullopt.
  void FailWith(std::optional<Error> err);
  // The number of stored secrets.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::optional<Error> fail_;
};

}  // namespace kelvanto::platform
