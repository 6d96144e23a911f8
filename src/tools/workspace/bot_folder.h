#pragma once
// What the persona, memory and bootstrap tools share: the bot folder of the running turn,
// the fixed table of persona files, and lenient argument reading.
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace kelvanto::tools::workspace {

// The turn's bot folder ("workspace_dir"); "workspace directory not set in context" when it
// is missing, not a text or empty.
Result<std::string> BotFolderFromContext(const Context& ctx);

// A text argument; "" when missing or of another JSON type.
std::string StringArg(const base::Json& args, std::string_view key);

struct PersonaFile {
  std::string_view key;
  std::string_view file;
  bool writable;  // by workspace_write; MEMORY.md changes only through memory_write
};
// The persona file of a key (exact, case-sensitive); none for any other key.
std::optional<PersonaFile> FindPersonaFile(std::string_view key);

}  // namespace kelvanto::tools::workspace
