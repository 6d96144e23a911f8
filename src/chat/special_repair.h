#pragma once
// The four special assistants' folders: moved from their legacy place and given a profile,
// sub-folders and empty persona files when missing.
//
// Threads: holds no state and takes no lock: two repairs of one user at once work on the
// same folders unsynchronised.
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "chat/chat_core.h"
#include "chat/layout.h"

namespace kelvanto::chat {

class SpecialAssistantRepair {
 public:
  explicit SpecialAssistantRepair(ChatCore& core) : core_(core) {}

  // Creates "special-assistants" ("create special assistant root: %w"), then for each
  // assistant in table order moves its legacy folder and repairs its skeleton; failures of
  // one assistant are logged and the others still run.
  Status EnsureSpecialAssistantsOnStart(std::string_view user);
  // Folder, sub-folders, the code assistant's projects manifest, and, when "bot.json" is
  // missing, the eight empty persona files and then a fresh profile. With a profile there,
  // missing persona files are left missing unless a cut-off write of one left its temporary
  // file (a kill during the first start): then they are written empty.
  Status EnsureSpecialAssistantBotSkeleton(std::string_view user, const SpecialAssistantSpec& spec,
                                           const std::filesystem::path& bot_dir);

 private:
  ChatCore& core_;
};

// Moves the legacy folder to the target when only the legacy folder exists.
Status MigrateLegacySpecialAssistantDir(const std::filesystem::path& legacy, const std::filesystem::path& target,
                                        std::string_view bot_id);

}  // namespace kelvanto::chat
