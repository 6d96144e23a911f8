#pragma once
// Bot and session identifiers from the user interface become folder names under the user's
// data, and deleting a bot or a session removes its folder. So only one plain path element
// is accepted: letters, digits, '-' and '_' (the UUIDs the system makes and the four fixed
// identifiers of the special assistants are of that form).
//
// Threads: pure functions, safe from any thread.
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kelvanto::chat {

// Far above the 36 characters of every identifier the system makes.
inline constexpr size_t kMaxIdentifierLength = 128;

// True for 1 to kMaxIdentifierLength ASCII letters, digits, '-' and '_'.
bool IsValidIdentifier(std::string_view id);
// Ok for a valid identifier; otherwise `invalid <what> "<id>": must be a single path element
// of letters, digits, '-' and '_'` (kInvalid; a long identifier is shortened in the text).
Status ValidateIdentifier(std::string_view what, std::string_view id);
// The same, but an empty identifier passes: the callers answer that case themselves.
Status ValidateOptionalIdentifier(std::string_view what, std::string_view id);

}  // namespace kelvanto::chat
