#pragma once
// "memory_write": the model keeps its bot's memory, as a note appended to the day's file
// ("memory/YYYY-MM-DD.md", which the post-turn summary also appends to) or as the curated
// "MEMORY.md", replaced whole.
#include <filesystem>
#include <string_view>

#include "base/time.h"
#include "tools/tool.h"

namespace kelvanto::tools::workspace {

class MemoryWriteTool : public Tool {
 public:
  // `clock` picks the day's file.
  explicit MemoryWriteTool(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}

  std::string Description() const override;
  // daily: the content and an empty line appended in one piece under the file's lock;
  // curated: "MEMORY.md" replaced atomically. {"status": "ok", "file", "message"}.
  Result<Json> Execute(const Context& ctx, const Json& args) const override;
  std::string Name() const override { return "memory_write"; }
  Json Schema() const override;

 private:
  const base::Clock& clock_;
};

}  // namespace kelvanto::tools::workspace
