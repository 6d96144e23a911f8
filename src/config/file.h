#pragma once
// The configuration file "kelvanto.json": JSON with comments, trailing commas and
// "${VAR_NAME}" placeholders, decoded over the defaults. Saving writes plain JSON.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kelvanto::config {

// Loads ".env" of the working folder and of the current user's folder (set variables win),
// strips comments and trailing commas, expands placeholders and decodes the text over
// DefaultConfig; "app.ui" is normalised. Errors: "read config file <path>: <cause>",
// "parse config: <cause>".
Result<Config> Load(const std::filesystem::path& path);
// Load, or the defaults on any error.
Config LoadOrDefault(const std::filesystem::path& path);
// Writes the whole record atomically as two-space-indented JSON (mode 0600, no final line
// break), creating missing folders (0700).
Status Save(const std::filesystem::path& path, const Config& cfg);
// Writes the commented template.
Status SaveDefault(const std::filesystem::path& path);

// Decodes configuration text (JSON with comments and placeholders) over DefaultConfig, as
// Load does after reading the file; no ".env" file is consulted.
Result<Config> ParseConfigText(std::string_view text);
// The record as Save writes it.
std::string EncodeConfig(const Config& cfg);
// The commented template SaveDefault writes.
std::string_view ConfigTemplate();

}  // namespace kelvanto::config
