#pragma once
// Reading files of a bot folder or repository. Only regular files are read: a FIFO or a
// device placed under a persona or rule file name would otherwise block the loader or feed
// it without end, and the loader runs before every turn.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace kelvanto::workspace::detail {

// At most max_bytes bytes of the file; nullopt when it cannot be opened or read, or is not
// a regular file (after following links).
std::optional<std::string> ReadRegularFile(
    const std::filesystem::path& path,
    size_t max_bytes = std::numeric_limits<size_t>::max());

}  // namespace kelvanto::workspace::detail
