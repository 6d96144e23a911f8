#include "tools/artifact/output_dir_updater.h"

#include <utility>

namespace kelvanto::tools::artifact {

namespace {
// Private: only these two functions reach the value.
const std::string kUpdaterKey = "kelvanto.tools.artifact/#output-dir-updater";
}  // namespace

Context ContextWithArtifactOutputDirUpdater(const Context& ctx, std::shared_ptr<ArtifactOutputDirUpdater> updater) {
  return ctx.WithValue(kUpdaterKey, std::move(updater));
}

std::shared_ptr<ArtifactOutputDirUpdater> ArtifactOutputDirUpdaterFromContext(const Context& ctx) {
  const auto* updater = ctx.Value<std::shared_ptr<ArtifactOutputDirUpdater>>(kUpdaterKey);
  return updater ? *updater : nullptr;
}

}  // namespace kelvanto::tools::artifact
