/*
 * Converts the two storage settings between text and enums and decides whether lists are read from
 * the store, with files as the fallback.
 */
#include "store/chat_storage_mode.h"

#include <string>

#include "base/text.h"

namespace kelvanto::store {

ChatStorageMode ParseChatStorageMode(std::string_view mode) {
  const std::string m = base::ToLower(base::TrimSpace(mode));
  // " Dual_Write " matches too, being trimmed and lower-cased first.
  if (m == "dual_write") return ChatStorageMode::kDualWrite;
  if (m == "sqlite") return ChatStorageMode::kSqlite;
  return ChatStorageMode::kFile;
}

ChatReadPreference ParseChatReadPreference(std::string_view preference) {
  const std::string p = base::ToLower(base::TrimSpace(preference));
  return p == "sqlite" ? ChatReadPreference::kSqlite : ChatReadPreference::kFile;
}

bool IsChatStorePreferredRead(ChatStorageMode mode, ChatReadPreference preference) {
  // In this mode the read preference has no say.
  if (mode == ChatStorageMode::kSqlite) return true;
  return mode == ChatStorageMode::kDualWrite && preference == ChatReadPreference::kSqlite;
}

std::string_view ChatStorageModeName(ChatStorageMode mode) {
  switch (mode) {
    case ChatStorageMode::kDualWrite:
      return "dual_write";
    case ChatStorageMode::kSqlite:
      return "sqlite";
    case ChatStorageMode::kFile:
      // Leaves the switch so that the final return also covers a value outside the enumerators.
      break;
  }
  return "file";
}

}  // namespace kelvanto::store
