/*
 * Stores per-turn values on a Context under prefixed keys and resolves the running turn's output
 * folder from them. WithValue hands back a new context, so callers must keep the result. The
 * output folder state is held by shared pointer, so a change made through one context shows in the
 * others that carry the same state.
 */
#include "workspace/turn_context.h"

#include <mutex>
#include <utility>

#include "base/text.h"

namespace kelvanto::workspace {

namespace {

constexpr std::string_view kKeyPrefix = "kelvanto.workspace/";
// Private: only this module's functions reach the state.
const std::string kOutputPathStateKey = std::string(kKeyPrefix) + "#output-path-state";

// The getter returns a copy made under the lock, so no caller holds a reference into path_ while
// another thread replaces it.
class LockedOutputPathState final : public OutputPathState {
 public:
  explicit LockedOutputPathState(std::string path) : path_(std::move(path)) {}
  std::string GetOutputPath() const override {
    std::lock_guard lock(mu_);
    return path_;
  }
  void SetOutputPath(std::string path) override {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
  }

 private:
  mutable std::mutex mu_;
  std::string path_;
};

}  // namespace

// For example, "output_path" becomes "kelvanto.workspace/output_path".
std::string CtxKey::ContextKey() const { return std::string(kKeyPrefix) + std::string(name_); }

Context WithCtxValue(const Context& ctx, CtxKey key, std::string value) {
  return ctx.WithValue(key.ContextKey(), std::move(value));
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to std::string. Null is stored as empty text.
Context WithCtxValue(const Context& ctx, CtxKey key, const char* value) {
  return WithCtxValue(ctx, key, std::string(value ? value : ""));
}
Context WithCtxValue(const Context& ctx, CtxKey key, bool value) {
  return ctx.WithValue(key.ContextKey(), value);
}

std::shared_ptr<OutputPathState> NewOutputPathState(std::string initial) {
  return std::make_shared<LockedOutputPathState>(std::move(initial));
}

Context ContextWithOutputPathState(const Context& ctx, std::shared_ptr<OutputPathState> state) {
  return ctx.WithValue(kOutputPathStateKey, std::move(state));
}

std::shared_ptr<OutputPathState> OutputPathStateFromContext(const Context& ctx) {
  const auto* state = ctx.Value<std::shared_ptr<OutputPathState>>(kOutputPathStateKey);
  return state ? *state : nullptr;
}

std::string OutputPathFromContext(const Context& ctx) {
  if (std::shared_ptr<OutputPathState> state = OutputPathStateFromContext(ctx)) {
    // Trimmed text is copied in the same statement, because the string GetOutputPath returns is
    // gone after it.
    std::string path(base::TrimSpace(state->GetOutputPath()));
    if (!path.empty()) return path;
  }
  if (const std::string* path = CtxValue<std::string>(ctx, kOutputPathKey)) {
    return std::string(base::TrimSpace(*path));
  }
  return {};
}

// A backslash already in the text is copied as it is, so an undamaged path comes back unchanged.
std::string RepairDecodedWindowsPathEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace kelvanto::workspace
