/*
 * Connects a folder switch to the session that owns the turn. For a qualifying turn the
 * contributor puts an updater on the context, bound to that turn's identifiers and output state.
 * The switch later fetches it from there and calls it, which stores the folder through the setter
 * first and moves the turn's folder only if that succeeded.
 */
#include "tools/artifact/output_dir_updater.h"

#include <utility>

#include "base/text.h"
#include "workspace/bot_context.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::artifact {

namespace {
// Private: only these two functions reach the value.
const std::string kUpdaterKey = "kelvanto.tools.artifact/#output-dir-updater";

// One turn's updater: the session it belongs to and the turn's output-path state.
class SessionOutputDirUpdater final : public ArtifactOutputDirUpdater {
 public:
  SessionOutputDirUpdater(SessionOutputDirSetter set, std::string bot_id, std::string session_id,
                          std::shared_ptr<workspace::OutputPathState> state, bool code_mode)
      : set_(std::move(set)),
        bot_id_(std::move(bot_id)),
        session_id_(std::move(session_id)),
        state_(std::move(state)),
        code_mode_(code_mode) {}

  Result<std::string> SetArtifactOutputDir(const Context& ctx, const std::string& dir) override {
    // Calling an empty std::function would throw, so it is turned into an ordinary error here.
    if (!set_) return Err("artifact output updater is not available");
    // Contribute tests only for empty identifiers, so one made of spaces is caught at this point.
    if (base::IsBlank(bot_id_) || base::IsBlank(session_id_)) {
      return Err("artifact output directory requires an active bot session");
    }
    // An error returns from here, before the state is touched, so a failed store keeps the turn's
    // current folder.
    std::string reported = KV_TRY(set_(ctx, bot_id_, session_id_, dir, code_mode_));
    // The session's answer wins: asked for "/out/asked" and told "/out/settled", the turn uses the
    // latter. A blank answer keeps the requested folder.
    std::string path = base::IsBlank(reported) ? dir : std::move(reported);
    if (state_) state_->SetOutputPath(path);
    return path;
  }

 private:
  const SessionOutputDirSetter set_;
  const std::string bot_id_;
  const std::string session_id_;
  // Shared with the turn, so writes later in the same turn see the new folder.
  const std::shared_ptr<workspace::OutputPathState> state_;
  const bool code_mode_;
};

class OutputDirContributor final : public TurnContextContributor {
 public:
  explicit OutputDirContributor(SessionOutputDirSetter set) : set_(std::move(set)) {}

  Context Contribute(const Context& ctx, const TurnFacts& turn) const override {
    // A code bot's turn writes into its repository; it has no output folder to move.
    if (!turn.bot || turn.bot->AgentType == "code" || turn.bot_id.empty() || turn.session_id.empty()) return ctx;
    return ContextWithArtifactOutputDirUpdater(
        ctx, std::make_shared<SessionOutputDirUpdater>(set_, turn.bot_id, turn.session_id, turn.output,
                                                       turn.bot->CodeMode));
  }

 private:
  const SessionOutputDirSetter set_;
};

}  // namespace

Context ContextWithArtifactOutputDirUpdater(const Context& ctx, std::shared_ptr<ArtifactOutputDirUpdater> updater) {
  return ctx.WithValue(kUpdaterKey, std::move(updater));
}

std::shared_ptr<ArtifactOutputDirUpdater> ArtifactOutputDirUpdaterFromContext(const Context& ctx) {
  // The type must match the one stored above, a shared_ptr to the base class and not to the
  // concrete updater.
  const auto* updater = ctx.Value<std::shared_ptr<ArtifactOutputDirUpdater>>(kUpdaterKey);
  return updater ? *updater : nullptr;
}

std::shared_ptr<const TurnContextContributor> OutputDirUpdaterContributor(SessionOutputDirSetter set) {
  return std::make_shared<OutputDirContributor>(std::move(set));
}

}  // namespace kelvanto::tools::artifact
