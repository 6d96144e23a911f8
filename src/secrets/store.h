#pragma once
// The application's secrets, kept in the operating system's credential store under one
// service name, one secret per account ("provider/openai/apiKey", "gateway/auth/token", ...).
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/credential_store.h"

namespace kelvanto::secrets {

inline constexpr std::string_view kDefaultService = "kelvanto";

// A missing secret; recognise it with is(err, ErrorKind::kSecretNotFound).
inline const Error ErrSecretNotFound{std::string(platform::kCredentialNotFoundText), ErrorKind::kSecretNotFound};

// Leading and trailing white space removed, then every leading and trailing "/".
std::string NormalizeAccount(std::string_view account);

class Store {
 public:
  Store(std::string service, std::shared_ptr<platform::CredentialBackend> backend);

  const std::string& service() const { return service_; }

  // The stored value, untrimmed. A blank account is ErrSecretNotFound without asking the store.
  Result<std::string> Get(std::string_view account) const;
  // Stores the trimmed value; an empty trimmed value deletes the secret. A blank account fails
  // with "secret account is empty"; values over 2560 bytes with "data passed to Set was too big".
  Status Set(std::string_view account, std::string_view value) const;
  // A blank account or a missing secret is no error.
  Status Delete(std::string_view account) const;
  bool Exists(std::string_view account) const;

 private:
  std::string service_;
  std::shared_ptr<platform::CredentialBackend> backend_;
};

// A store over the system's credential store (the Secret Service).
std::shared_ptr<Store> NewStore(std::string service = std::string(kDefaultService));

}  // namespace kelvanto::secrets
