/*
 * Stores one piece of text from the model in the bot folder, by appending to the day's note or by
 * replacing the curated file. Execute settles the folder first, then the content, then the type,
 * so the earliest failing check decides the error. The enum in Schema repeats the two names
 * Execute compares with, so they must change together.
 */
#include "tools/workspace/memory.h"

#include "base/file_lock.h"
#include "base/files.h"
#include "base/json.h"
#include "tools/workspace/bot_folder.h"
#include "workspace/bot_context.h"

namespace kelvanto::tools::workspace {

namespace fs = std::filesystem;

std::string MemoryWriteTool::Description() const {
  return "Write to the bot's memory. Use type 'daily' for daily notes or 'curated' for long-term curated memory.";
}

Json MemoryWriteTool::Schema() const {
  return Json{{"type", "object"},
              {"properties",
               {{"type",
                 {{"type", "string"},
                  {"enum", Json::array({"daily", "curated"})},
                  {"description", "Memory type: 'daily' appends to today's daily note, 'curated' overwrites MEMORY.md"}}},
                {"content", {{"type", "string"}, {"description", "The content to write to memory"}}}}},
              {"required", Json::array({"type", "content"})}};
}

Result<Json> MemoryWriteTool::Execute(const Context& ctx, const Json& args) const {
  std::string dir = KV_TRY(BotFolderFromContext(ctx));
  std::string content = StringArg(args, "content");
  if (content.empty()) return Err("content must not be empty");
  std::string type = StringArg(args, "type");

  if (type == "daily") {
    if (auto made = base::MkdirAll(fs::path(dir) / "memory", base::kExecFileMode); !made) {
      return Wrap(made.error(), "create memory dir");
    }
    // The date is taken once, so the file written and the one named in the answer agree even when
    // midnight passes in between.
    std::string date = base::LocalDate(clock_.Now());
    auto file = base::LockedAppendFile::Open(::kelvanto::workspace::DailyMemoryFile(dir, date), base::kPublicFileMode);
    if (!file) return Wrap(file.error(), "open daily memory file");
    // Joining the separator to the content keeps both in a single Write: "met Ann" goes out as
    // "met Ann\n\n".
    content += "\n\n";
    if (auto written = file->Write(content); !written) return Wrap(written.error(), "write daily memory");
    // A failed close is an error too, so "ok" is reported only after both the write and the close
    // succeeded.
    if (auto closed = file->Close(); !closed) return Wrap(closed.error(), "write daily memory");
    return Json{{"status", "ok"},
                {"file", date + ".md"},
                {"message", fmt::format("Appended to daily memory for {}", date)}};
  }
  if (type == "curated") {
    if (auto written = base::WriteFileAtomic(fs::path(dir) / "MEMORY.md", content, base::kPublicFileMode); !written) {
      return Wrap(written.error(), "write curated memory");
    }
    return Json{{"status", "ok"}, {"file", "MEMORY.md"}, {"message", "Curated memory updated"}};
  }
  return Err("unknown memory type: {} (use 'daily' or 'curated')", type);
}

}  // namespace kelvanto::tools::workspace
