#pragma once
// ".env" files: NAME=VALUE lines whose values fill variables the process environment does not
// set (see ReloadDotEnvFiles in config/file.h); the C environment itself is never changed.
//
// Syntax: blank lines and lines starting with '#' are skipped; an optional "export " prefix;
// NAME is [A-Za-z_][A-Za-z0-9_.]*, with optional blanks around '='. VALUE is
//   - unquoted: up to a " #" comment, blanks around it removed;
//   - 'single quoted': taken literally, may span lines;
//   - "double quoted": may span lines, with the escapes \n \r \t \" \\ \$ (any other
//     backslash stays as written);
// after a closing quote only blanks and a '#' comment may follow. No variable expansion.
// A file with any malformed line sets nothing.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvanto::config {

// The assignments in file order; a later assignment of a name replaces the earlier one.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// Reads and parses the file. Errors: the file cannot be read, or a line is malformed
// ("<path>: line 3: expected a variable name"); a malformed file gives nothing at all.
Result<std::vector<std::pair<std::string, std::string>>> ReadDotEnv(const std::filesystem::path& path);

}  // namespace kelvanto::config
