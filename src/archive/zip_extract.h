#pragma once
// Extraction of a ZIP archive from an untrusted source into a folder.
//
//   KV_TRY(archive::ExtractZipFile(path, dest, {.strip_common_root = true}));
//
// Safe by construction: an entry whose name leaves the folder ("../", an absolute name, a
// drive prefix) is skipped; a symbolic-link entry creates nothing; files are opened without
// following links; and the number of entries and the bytes actually written are capped
// (a declared size in the archive is not trusted). When the caps are exceeded, or any other
// step fails, every file and folder the call created is removed again, so a refused archive
// leaves nothing behind. Stateless: calls may run at the same time on different folders.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelvanto::archive {

inline constexpr size_t kMaxEntries = 10'000;
inline constexpr uint64_t kMaxUncompressedBytes = 256ull * 1024 * 1024;

// An entry left out for safety: its name leaves the folder, or it is a symbolic link.
struct DroppedEntry {
  std::string name;  // as written in the archive (untrusted text)
  bool link = false;
  bool operator==(const DroppedEntry&) const = default;
};

struct ExtractOptions {
  // Drop the one top folder that every entry lies under (a repository archive's "repo-main/").
  bool strip_common_root = false;
  size_t max_entries = kMaxEntries;
  uint64_t max_bytes = kMaxUncompressedBytes;
  mode_t dir_mode = 0755;
  mode_t file_mode = 0666;  // before the process's umask
  // When set, each dropped entry is added here, in archive order, so a caller can tell the
  // user what the archive tried (a name that is only "." and "/" is not counted).
  std::vector<DroppedEntry>* dropped = nullptr;
};

// Extracts `archive` into `dest` (which must exist). Errors: "open zip: <cause>" when the file
// is no ZIP archive; "zip too large: <what>" (kind kTooLarge) beyond the caps; the failing
// file operation's own error otherwise.
Status ExtractZipFile(const std::filesystem::path& archive, const std::filesystem::path& dest,
                      const ExtractOptions& options = {});

}  // namespace kelvanto::archive
