/*
 * Accepts or refuses identifiers byte by byte against a fixed ASCII set and words the refusal.
 */
#include "chat/ids.h"

#include "base/text.h"

namespace kelvanto::chat {

bool IsValidIdentifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status ValidateIdentifier(std::string_view what, std::string_view id) {
  if (IsValidIdentifier(id)) return Ok();
  constexpr size_t kShown = 40;
  // At most 40 bytes are shown, cut so that no multi-byte character is split: for 41 letters the
  // text has the first 40 in quotes, then "..." after the closing quote.
  std::string shown = base::Quote(base::CutBytesAtRune(id, kShown));
  if (id.size() > kShown) shown += "...";
  return ErrKind(ErrorKind::kInvalid, "invalid {} {}: must be a single path element of letters, digits, '-' and '_'",
                 what, shown);
}

Status ValidateOptionalIdentifier(std::string_view what, std::string_view id) {
  if (id.empty()) return Ok();
  return ValidateIdentifier(what, id);
}

}  // namespace kelvanto::chat
