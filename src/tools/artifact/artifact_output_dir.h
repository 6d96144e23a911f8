#pragma once
// "artifact_set_output_dir": switches the session's output folder for the rest of the turn
// and, through the turn's updater, for the session.
#include "tools/tool.h"

namespace kelvanto::tools::artifact {

class ArtifactSetOutputDirTool : public Tool {
 public:
  std::string Description() const override;
  // Checks everything before it creates the folder: a turn without an output state, or a
  // folder inside ".git", leaves nothing behind. {"status": "ok", "outputPath", "encoding",
  // "nextStep"} and "inputWasFilePath" true when a file path was given.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "artifact_set_output_dir"; }
  Json Schema() const override;
};

}  // namespace kelvanto::tools::artifact
