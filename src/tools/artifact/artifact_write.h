#pragma once
// "artifact_write": writes or appends one generated file (HTML, Markdown, JSON, CSV, text)
// under the session's output folder, instead of shell redirection.
#include "tools/tool.h"

namespace kelvanto::tools::artifact {

class ArtifactWriteTool : public Tool {
 public:
  std::string Description() const override;
  // "overwrite" replaces the file atomically; "append" adds to it under the file's lock.
  // {"status": "ok", "path", "relativePath", "bytes", "mode", "encoding"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "artifact_write"; }
  Json Schema() const override;
};

}  // namespace kelvanto::tools::artifact
