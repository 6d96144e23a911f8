#pragma once
// The configuration file "kelvanto.json": JSON with comments, trailing commas and
// "${VAR_NAME}" placeholders, decoded over the defaults. Saving writes plain JSON.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "config/config.h"

namespace kelvanto::config {

// ReloadDotEnvFiles, then reads the file, strips comments and trailing commas, expands
// placeholders from the environment just published and decodes the text over DefaultConfig;
// "app.ui" is normalised. Errors: "read config file <path>: <cause>", "parse config: <cause>".
// So every load (start-up, sign-in, an explicit reload) also refreshes the environment that
// children started afterwards get.
Result<Config> Load(const std::filesystem::path& path);
// Load, or the defaults on any error.
Config LoadOrDefault(const std::filesystem::path& path);
// Writes the whole record atomically as two-space-indented JSON (mode 0600, no final line
// break), creating missing folders (0700).
Status Save(const std::filesystem::path& path, const Config& cfg);
// Writes the commented template.
Status SaveDefault(const std::filesystem::path& path);

// Reads ".env" of the working folder and of the current user's folder and publishes their
// values as the environment's file layer (base::SetEnvFileValues): the new current snapshot is
// the process environment as captured at start-up, with each variable it does not set filled
// from the working folder's file, else the user folder's. A value a file no longer holds
// disappears; a missing or malformed file contributes nothing. Reloads are applied one after
// another. Returns the snapshot published.
base::EnvPtr ReloadDotEnvFiles();

// Decodes configuration text (JSON with comments and placeholders) over DefaultConfig, as
// Load does after reading the file, with placeholders taken from the current environment
// snapshot or the one given; no ".env" file is read.
Result<Config> ParseConfigText(std::string_view text);
Result<Config> ParseConfigText(std::string_view text, const base::EnvSnapshot& env);
// The record as Save writes it.
std::string EncodeConfig(const Config& cfg);
// The commented template SaveDefault writes.
std::string_view ConfigTemplate();

}  // namespace kelvanto::config
