#pragma once
// "workspace_read" and "workspace_write": the model reads and rewrites its bot's persona
// files. File names come from a fixed table, never from a path argument, so no call reaches
// a file outside the bot folder.
#include "tools/tool.h"

namespace kelvanto::tools::workspace {

class WorkspaceReadTool : public Tool {
 public:
  std::string Description() const override;
  // {"file", "content", "bytes"}; for a missing file {"file", "content": "", "message"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "workspace_read"; }
  Json Schema() const override;
};

class WorkspaceWriteTool : public Tool {
 public:
  std::string Description() const override;
  // Replaces the file whole (atomically: a crash leaves the old or the new text);
  // {"status": "ok", "file", "message"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "workspace_write"; }
  Json Schema() const override;
};

}  // namespace kelvanto::tools::workspace
