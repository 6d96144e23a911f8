#pragma once
// The per-turn hook through which "artifact_set_output_dir" makes a new output folder the
// session's own. The chat layer puts one on the context of each turn of an ordinary bot that
// has a bot and a session identifier.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::tools::artifact {

class ArtifactOutputDirUpdater {
 public:
  virtual ~ArtifactOutputDirUpdater() = default;
  // Records the absolute folder `dir` as the session's output folder and returns the folder
  // the session uses from now on. Its error reaches the model unchanged. Called from the
  // turn's tool threads.
  virtual Result<std::string> SetArtifactOutputDir(const Context& ctx, const std::string& dir) = 0;
};

Context ContextWithArtifactOutputDirUpdater(const Context& ctx, std::shared_ptr<ArtifactOutputDirUpdater> updater);
// The updater stored by ContextWithArtifactOutputDirUpdater; nullptr when there is none.
std::shared_ptr<ArtifactOutputDirUpdater> ArtifactOutputDirUpdaterFromContext(const Context& ctx);

}  // namespace kelvanto::tools::artifact
