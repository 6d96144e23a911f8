/*
 * Applies the account and value rules on top of a credential backend. Each operation normalises
 * its account first and settles a blank one without a backend call. The backend's other failures
 * reach the caller unchanged, except through Exists.
 */
#include "secrets/store.h"

#include <utility>

#include "base/text.h"

namespace kelvanto::secrets {

std::string NormalizeAccount(std::string_view account) {
  std::string_view a = base::TrimSpace(account);
  while (!a.empty() && a.front() == '/') a.remove_prefix(1);
  while (!a.empty() && a.back() == '/') a.remove_suffix(1);
  // Blanks uncovered by removing slashes stay, since trimming came first: "/ x /" gives " x ".
  return std::string(a);
}

Store::Store(std::string service, std::shared_ptr<platform::CredentialBackend> backend)
    : service_(std::move(service)), backend_(std::move(backend)) {}

Result<std::string> Store::Get(std::string_view account) const {
  const std::string acc = NormalizeAccount(account);
  if (acc.empty()) return std::unexpected(ErrSecretNotFound);
  auto value = backend_->Get(service_, acc);
  // Swaps the backend's own not-found error for the shared one, so a missing secret and a blank
  // account read alike.
  if (!value && is(value.error(), ErrorKind::kSecretNotFound)) return std::unexpected(ErrSecretNotFound);
  return value;
}

Status Store::Set(std::string_view account, std::string_view value) const {
  const std::string acc = NormalizeAccount(account);
  if (acc.empty()) return ErrKind(ErrorKind::kInvalid, "secret account is empty");
  const std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return Delete(acc);
  return backend_->Set(service_, acc, trimmed);
}

Status Store::Delete(std::string_view account) const {
  const std::string acc = NormalizeAccount(account);
  if (acc.empty()) return Ok();
  auto done = backend_->Delete(service_, acc);
  if (!done && is(done.error(), ErrorKind::kSecretNotFound)) return Ok();
  return done;
}

// Any failure of Get counts as absent, so false also comes back while the backend is unavailable.
bool Store::Exists(std::string_view account) const { return Get(account).has_value(); }

std::shared_ptr<Store> NewStore(std::string service) {
  return std::make_shared<Store>(std::move(service), platform::SystemCredentialBackend());
}

}  // namespace kelvanto::secrets
