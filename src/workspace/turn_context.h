#pragma once
// The per-turn values the chat layer puts on the request context, and the session's output
// folder that tools read and change while the turn runs.
#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace kelvanto::workspace {

// A key of a per-turn value. The context key it stands for carries this module's prefix,
// so a plain "output_path" stored by another module never matches it.
class CtxKey {
 public:
  explicit constexpr CtxKey(std::string_view name) : name_(name) {}
  constexpr std::string_view Name() const { return name_; }
  std::string ContextKey() const;
  friend constexpr bool operator==(CtxKey a, CtxKey b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;
};

// Stored by the chat layer for a turn (value type, when stored):
inline constexpr CtxKey kWorkspaceDirKey{"workspace_dir"};    // std::string, always
inline constexpr CtxKey kOutputPathKey{"output_path"};        // std::string, when not empty
inline constexpr CtxKey kRepoPathKey{"repo_path"};            // std::string, when not empty
inline constexpr CtxKey kCodeModeKey{"code_mode"};            // bool, when a bot was loaded
inline constexpr CtxKey kSecurityLevelKey{"security_level"};  // std::string trimmed, when not blank

Context WithCtxValue(const Context& ctx, CtxKey key, std::string value);
Context WithCtxValue(const Context& ctx, CtxKey key, const char* value);  // stored as std::string
Context WithCtxValue(const Context& ctx, CtxKey key, bool value);

// The value under the key when it holds a T; nullptr otherwise.
template <class T>
const T* CtxValue(const Context& ctx, CtxKey key) {
  return ctx.Value<T>(key.ContextKey());
}

// The session's output folder during one turn. Tools may change it while other tools of
// the same turn read it, so implementations must be safe to call from several threads.
class OutputPathState {
 public:
  virtual ~OutputPathState() = default;
  virtual std::string GetOutputPath() const = 0;
  virtual void SetOutputPath(std::string path) = 0;
};

// A mutex-guarded OutputPathState holding the folder in memory.
std::shared_ptr<OutputPathState> NewOutputPathState(std::string initial = {});

Context ContextWithOutputPathState(const Context& ctx, std::shared_ptr<OutputPathState> state);
// The state stored by ContextWithOutputPathState; nullptr when there is none.
std::shared_ptr<OutputPathState> OutputPathStateFromContext(const Context& ctx);

// The running turn's output folder: the state's folder when it is not blank, else the text
// under "output_path", trimmed; empty when neither is there.
std::string OutputPathFromContext(const Context& ctx);

// Undoes the damage of a Windows path written into JSON without doubled backslashes
// ("C:\new" decodes into "C:", a line feed and "ew"): backspace, form feed, line feed,
// carriage return and tab become "\b", "\f", "\n", "\r" and "\t" again. Only for texts
// that are paths.
std::string RepairDecodedWindowsPathEscapes(std::string_view text);

}  // namespace kelvanto::workspace
