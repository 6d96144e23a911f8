#pragma once
// Errors as values. An Error carries the text the user or caller sees and, where callers
// must recognise it, a kind that survives wrapping (like matching a wrapped cause).
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kelvanto {

enum class ErrorKind {
  kGeneric,
  kNotExist,        // a file or record that is not there
  kExist,           // a file or record that is already there
  kPermission,
  kInvalid,         // bad input from a caller
  kCanceled,        // the context was cancelled
  kDeadline,        // the context's deadline passed
  kSecretNotFound,  // the credential store has no such secret
  kUnavailable,     // a service (credential store, server) does not answer
  kTooLarge,        // a size cap was exceeded
  kAuthToken,       // a service refused the caller's access token (expired or invalid)
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
};

// std::expected itself is not [[nodiscard]]; these are, so a dropped error does not compile.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }

inline bool is(const Error& err, ErrorKind kind) { return err.kind() == kind; }

// Builds an error from a format: Err("unknown tool: {}", name).
template <class... Args>
std::unexpected<Error> Err(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
std::unexpected<Error> ErrKind(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}

// wrap(err, "read config file {}", path) -> "read config file /x: <cause>", kind kept.
template <class... Args>
Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.text(), cause.kind());
}
// Same, ready to return from a function returning Result/Status.
template <class... Args>
std::unexpected<Error> Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(wrap(cause, f, std::forward<Args>(args)...));
}

}  // namespace kelvanto

template <>
struct fmt::formatter<kelvanto::Error> : fmt::formatter<std::string_view> {
  auto format(const kelvanto::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};

// Propagates the error of a Result/Status; yields the value otherwise.
#define KV_TRY(expr)                                           \
  ({                                                           \
    auto&& kv_try_result_ = (expr);                            \
    if (!kv_try_result_) [[unlikely]]                          \
      return std::unexpected(std::move(kv_try_result_).error()); \
    std::move(kv_try_result_).value();                         \
  })
