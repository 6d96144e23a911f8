/*
 * Small lookups for tools that work on a bot's folder: the folder from the turn's context, a text
 * argument, and the persona file for a key.
 */
#include "tools/workspace/bot_folder.h"

#include <array>

#include "base/json.h"
#include "workspace/turn_context.h"

namespace kelvanto::tools::workspace {

namespace {

constexpr std::array<PersonaFile, 8> kPersonaFiles = {{
    {"soul", "SOUL.md", true},
    {"identity", "IDENTITY.md", true},
    {"user", "USER.md", true},
    {"agents", "AGENTS.md", true},
    {"tools", "TOOLS.md", true},
    {"heartbeat", "HEARTBEAT.md", true},
    {"boot", "BOOT.md", true},
    {"memory", "MEMORY.md", false},
}};

}  // namespace

Result<std::string> BotFolderFromContext(const Context& ctx) {
  const std::string* dir = ::kelvanto::workspace::CtxValue<std::string>(ctx, ::kelvanto::workspace::kWorkspaceDirKey);
  if (!dir || dir->empty()) return Err("workspace directory not set in context");
  return *dir;
}

std::string StringArg(const base::Json& args, std::string_view key) {
  // A missing key, a non-string and an empty text all give "", so callers cannot tell them apart.
  const base::Json* v = base::ExactMember(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<PersonaFile> FindPersonaFile(std::string_view key) {
  for (const PersonaFile& f : kPersonaFiles) {
    // Exact match on the key: "soul" finds SOUL.md, while "Soul" and "SOUL.md" find nothing.
    if (f.key == key) return f;
  }
  return std::nullopt;
}

}  // namespace kelvanto::tools::workspace
