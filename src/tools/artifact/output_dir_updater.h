#pragma once
// The per-turn hook through which "artifact_set_output_dir" makes a new output folder the
// session's own. The family's turn contributor puts one on the context of each turn of an
// ordinary bot that has a bot and a session identifier.
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tools/turn_contributor.h"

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

// Stores `dir` as the session's output folder (code_mode: the session's bot is a code bot)
// and returns the folder the session reports, empty when none. The chat layer keeps the
// sessions; the application hands this in.
using SessionOutputDirSetter =
    std::function<Result<std::string>(const Context& ctx, const std::string& bot_id, const std::string& session_id,
                                      const std::string& dir, bool code_mode)>;

// Gives each turn of an ordinary bot with a bot and a session identifier an updater that
// stores a new folder through `set` (its error reaches the model unchanged; an empty `set`
// fails every call with "artifact output updater is not available") and makes the folder the
// turn's output folder for the rest of the turn.
std::shared_ptr<const TurnContextContributor> OutputDirUpdaterContributor(SessionOutputDirSetter set);

}  // namespace kelvanto::tools::artifact
