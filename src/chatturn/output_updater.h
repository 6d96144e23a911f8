#pragma once
// The hook through which "artifact_set_output_dir" makes a new output folder the session's
// own for the rest of the turn and for later turns.
#include <memory>
#include <string>

#include "chat/output_folders.h"
#include "tools/artifact/output_dir_updater.h"
#include "workspace/turn_context.h"

namespace kelvanto::chatturn {

class ArtifactOutputDirUpdater final : public tools::artifact::ArtifactOutputDirUpdater {
 public:
  // `outputs` null: every call fails. `state` is the turn's output-path state, or null.
  ArtifactOutputDirUpdater(chat::OutputFolders* outputs, std::string bot_id, std::string session_id,
                           std::shared_ptr<workspace::OutputPathState> state, bool code_mode);

  // Stores the folder in the session ("artifact output updater is not available",
  // "artifact output directory requires an active bot session", or the session update's
  // error) and in the turn's state; returns the folder the session now has (`dir` when the
  // session reports none).
  Result<std::string> SetArtifactOutputDir(const Context& ctx, const std::string& dir) override;

 private:
  chat::OutputFolders* outputs_;
  const std::string bot_id_;
  const std::string session_id_;
  const std::shared_ptr<workspace::OutputPathState> state_;
  const bool code_mode_;
};

}  // namespace kelvanto::chatturn
