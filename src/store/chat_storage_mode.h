#pragma once
// The chat storage settings: where bot and session lists are read from and whether file
// writes are mirrored into the chat store.
#include <string_view>

namespace kelvanto::store {

enum class ChatStorageMode {
  kFile,       // files only; the store is filled by the rebuild alone
  kDualWrite,  // every file write is mirrored; lists read per the read preference
  kSqlite,     // every file write is mirrored; lists read from the store
};

enum class ChatReadPreference { kFile, kSqlite };

// Trimmed and lower-cased; any other value counts as kFile.
ChatStorageMode ParseChatStorageMode(std::string_view mode);
ChatReadPreference ParseChatReadPreference(std::string_view preference);

// Whether file writes are mirrored into the store.
inline bool MirrorsWrites(ChatStorageMode mode) { return mode != ChatStorageMode::kFile; }
// Whether the bot and session lists are read from the store first.
bool IsChatStorePreferredRead(ChatStorageMode mode, ChatReadPreference preference);

std::string_view ChatStorageModeName(ChatStorageMode mode);

}  // namespace kelvanto::store
