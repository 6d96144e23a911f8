/*
 * Moves a session's output folder in two places: first in the stored session, then in the state
 * shared with the running turn. A failed check or update returns before the turn's state is
 * touched, so the two change together or not at all.
 */
#include "chatturn/output_updater.h"

#include "base/text.h"

namespace kelvanto::chatturn {

ArtifactOutputDirUpdater::ArtifactOutputDirUpdater(chat::OutputFolders* outputs, std::string bot_id,
                                                   std::string session_id,
                                                   std::shared_ptr<workspace::OutputPathState> state, bool code_mode)
    : outputs_(outputs),
      bot_id_(std::move(bot_id)),
      session_id_(std::move(session_id)),
      state_(std::move(state)),
      code_mode_(code_mode) {}

Result<std::string> ArtifactOutputDirUpdater::SetArtifactOutputDir(const Context& ctx, const std::string& dir) {
  if (!outputs_) return Err("artifact output updater is not available");
  if (base::IsBlank(bot_id_) || base::IsBlank(session_id_)) {
    return Err("artifact output directory requires an active bot session");
  }
  chat::SessionOutputState updated =
      KV_TRY(outputs_->UpdateSessionOutputState(ctx, bot_id_, session_id_, dir, code_mode_));
  // The path the session reports wins over `dir`, and the turn gets that same path.
  std::string path = base::IsBlank(updated.outputPath) ? dir : updated.outputPath;
  if (state_) state_->SetOutputPath(path);
  return path;
}

}  // namespace kelvanto::chatturn
