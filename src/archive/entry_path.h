#pragma once
// Archive entry names are untrusted text: "../x", "/etc/x" or "C:\x" must never reach the
// file system as a path. These helpers turn a name into a relative path that stays inside
// the folder it is joined to, or refuse it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanto::archive {

// The entry name as a clean relative path ("a/b/c", "/" separators; "\" counts as one too,
// as archives made on Windows use it), or nullopt when it is empty after cleaning, absolute,
// starts with a drive prefix ("C:") or climbs above its root through "..". "a/../b" is "b".
std::optional<std::string> SafeEntryPath(std::string_view name);

// True when the name holds nothing but separators and "." parts ("./", "/", "."): refused by
// SafeEntryPath, but naming nothing rather than a place outside.
bool IsEmptyEntryPath(std::string_view name);

// The common top folder of the names ("pkg/") when the first name has a "/" after its first
// character and every name begins with the text up to and including that "/"; "" otherwise.
std::string DetectZipRootDir(const std::vector<std::string>& names);

}  // namespace kelvanto::archive
