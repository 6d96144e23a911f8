#include "platform/credential_store.h"

namespace kelvanto::platform {

Status CheckCredentialSize(std::string_view value) {
  if (value.size() > kMaxCredentialSize) {
    return ErrKind(ErrorKind::kTooLarge, "data passed to Set was too big");
  }
  return Ok();
}

std::string CredentialTarget(std::string_view service, std::string_view account) {
  std::string target;
  target.reserve(service.size() + 1 + account.size());
  target.append(service).append(":").append(account);
  return target;
}

Result<std::string> MemoryCredentialBackend::Get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (fail_) return std::unexpected(*fail_);
  auto it = items_.find(std::pair<std::string, std::string>(service, account));
  if (it == items_.end()) return std::unexpected(Error(std::string(kCredentialNotFoundText), ErrorKind::kSecretNotFound));
  return it->second;
}

Status MemoryCredentialBackend::Set(std::string_view service, std::string_view account, std::string_view value) {
  KV_TRY(CheckCredentialSize(value));
  std::lock_guard lock(mu_);
  if (fail_) return std::unexpected(*fail_);
  items_[std::pair<std::string, std::string>(service, account)] = std::string(value);
  return Ok();
}

Status MemoryCredentialBackend::Delete(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  if (fail_) return std::unexpected(*fail_);
  if (items_.erase(std::pair<std::string, std::string>(service, account)) == 0) {
    return std::unexpected(Error(std::string(kCredentialNotFoundText), ErrorKind::kSecretNotFound));
  }
  return Ok();
}

void MemoryCredentialBackend::FailWith(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

size_t MemoryCredentialBackend::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace kelvanto::platform
