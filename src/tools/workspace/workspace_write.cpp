/*
 * Lets the model read and replace persona files that it names by key. Both Execute methods take
 * the same path: bot folder from the context, key from the arguments, then FindPersonaFile, which
 * turns the key into a file name. Only that table's name is joined to the folder; the key itself
 * goes no further than an error message. Writing additionally demands the table's writable flag.
 * The enums in the schemas repeat the accepted keys by hand, so a change to the table has to be
 * made there too.
 */
#include "tools/workspace/workspace_write.h"

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/workspace/bot_folder.h"

namespace kelvanto::tools::workspace {

std::string WorkspaceReadTool::Description() const {
  return "Read content from a bot workspace file. Use this to check the current content of identity, soul, user "
         "profile, agent guide, etc.";
}

Json WorkspaceReadTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"file",
         {{"type", "string"},
          {"enum", Json::array({"soul", "identity", "user", "agents", "tools", "heartbeat", "boot", "memory"})},
          {"description",
           "Which workspace file to read: soul, identity, user, agents, tools, heartbeat, boot, memory (MEMORY.md)"}}}}},
      {"required", Json::array({"file"})}};
}

Result<Json> WorkspaceReadTool::Execute(const Context& ctx, const Json& args) const {
  std::string dir = KV_TRY(BotFolderFromContext(ctx));
  std::string key = StringArg(args, "file");
  std::optional<PersonaFile> file = FindPersonaFile(key);
  if (!file) return Err("unknown file key {}", base::Quote(key));
  auto text = base::ReadDataFile(std::filesystem::path(dir) / file->file);
  if (!text) {
    // A persona file that was not written yet is a normal state, so it is answered with empty
    // content and a message; other read failures stay errors.
    if (is(text.error(), ErrorKind::kNotExist)) {
      return Json{{"file", file->file}, {"content", ""}, {"message", fmt::format("{} does not exist yet", file->file)}};
    }
    return Wrap(text.error(), "read {}", file->file);
  }
  // The size has to be taken before the text is moved into the answer; read afterwards in the same
  // list, it would be that of a moved-from string.
  const size_t bytes = text->size();
  return Json{{"file", file->file}, {"content", std::move(*text)}, {"bytes", bytes}};
}

std::string WorkspaceWriteTool::Description() const {
  return "Write content to a bot workspace file. Use this to update the bot's identity, soul, user profile, agent "
         "guide, tools notes, heartbeat checklist, or boot script.";
}

Json WorkspaceWriteTool::Schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"file",
         {{"type", "string"},
          {"enum", Json::array({"soul", "identity", "user", "agents", "tools", "heartbeat", "boot"})},
          {"description",
           "Which workspace file to write: soul (SOUL.md), identity (IDENTITY.md), user (USER.md), agents "
           "(AGENTS.md), tools (TOOLS.md), heartbeat (HEARTBEAT.md), boot (BOOT.md)"}}},
        {"content",
         {{"type", "string"},
          {"description", "The full Markdown content to write to the file (overwrites existing content)"}}}}},
      {"required", Json::array({"file", "content"})}};
}

Result<Json> WorkspaceWriteTool::Execute(const Context& ctx, const Json& args) const {
  std::string dir = KV_TRY(BotFolderFromContext(ctx));
  std::string key = StringArg(args, "file");
  std::optional<PersonaFile> file = FindPersonaFile(key);
  // Unknown and read-only keys share one error, whose list names just the keys that can be
  // written.
  if (!file || !file->writable) {
    return Err("unknown file key {}, allowed: soul, identity, user, agents, tools, heartbeat, boot", base::Quote(key));
  }
  // Missing content is not refused: it reads as "" and empties the file, reported as "0 bytes".
  std::string content = StringArg(args, "content");
  if (auto written = base::WriteFileAtomic(std::filesystem::path(dir) / file->file, content, base::kPublicFileMode);
      !written) {
    return Wrap(written.error(), "write {}", file->file);
  }
  return Json{{"status", "ok"},
              {"file", file->file},
              {"message", fmt::format("{} updated ({} bytes)", file->file, content.size())}};
}

}  // namespace kelvanto::tools::workspace
